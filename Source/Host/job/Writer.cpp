#include "job/Writer.h"

#include "SoundFiles.h"

#include <algorithm>
#include <type_traits>

namespace orvo::job {

template <class Codec>
Writer<Codec>::Writer(OutputFile& output, Measures& measures, int channels, Transfer transfer, std::int64_t skip,
                      std::int64_t latency, float trim)
    : output_(output), measures_(measures), channels_(channels), transfer_(transfer), latency_(latency), trim_(trim),
      pcm_(JobPcmKernels<Codec>()), skip_(skip)
{
}

template <class Codec> void Writer<Codec>::Write(Block<Codec>& block)
{
    const std::int64_t first = std::min(skip_, block.frames);
    skip_ -= first;
    const auto* stereo = block.stereo.data();
    auto* out = block.output.data();
    float* outLevel = block.outputLevel.data();
    // level[2 * i] is the input sample that frame i of this block's output came from.
    const float* level = block.level.data() + (LATENCY - latency_) * 2;
    float peak = peak_;
    const std::int64_t written = block.frames - first;
    if (PACKED_PCM<Codec> && channels_ == 2)
        peak = pcm_.decodeSamples(stereo + first * 2 * Codec::BYTES, written * 2, out, outLevel, peak);
    else
        peak = DecodeFrames(stereo + first * 2 * Codec::BYTES, written, out, outLevel, peak);
    peak_ = peak;
    if (trim_ != 1.0f) ApplyTrim(out, written * channels_);
    if (written == 0) return;
    measures_.trace->Add(level + first * 2, outLevel, written);
    if (measures_.clips) measures_.clips->Add(out, written * channels_);
    if (measures_.clamps) measures_.clamps->template Add<Codec>(out, written * channels_);
    switch (transfer_) {
    case Transfer::Floats:
        for (std::int64_t i = 0; i < written * channels_; ++i)
            block.outputFloats[i] = Codec::ToFloat(out[i]);
        output_.Write(block.outputFloats.data(), written);
        break;
    case Transfer::Bytes:
        output_.WriteRaw(stereo + first * 2 * Codec::BYTES, written, 2 * Codec::BYTES);
        break;
    case Transfer::Samples:
        output_.Write(out, written);
        break;
    }
}

// Frame by frame; mono takes the left of the library's two channels, its level for both.
template <class Codec>
float Writer<Codec>::DecodeFrames(const std::uint8_t* stereo, std::int64_t frames, Sample* out, float* outLevel,
                                  float peak) const
{
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto left = Codec::Decode(stereo + (2 * i) * Codec::BYTES);
        const auto right = Codec::Decode(stereo + (2 * i + 1) * Codec::BYTES);
        out[i * channels_] = left;
        if (channels_ == 2) out[i * channels_ + 1] = right;
        const float l = Magnitude<Codec>(left);
        const float r = channels_ == 2 ? Magnitude<Codec>(right) : l;
        outLevel[2 * i] = l;
        outLevel[2 * i + 1] = r;
        peak = std::max(peak, std::max(l, r));
    }
    return peak;
}

// The trace's output levels stay the limiter's, so its gain reduction is the limiter's own.
template <class Codec> void Writer<Codec>::ApplyTrim(typename Codec::Sample* out, std::int64_t count) const
{
    if constexpr (std::is_same_v<Codec, frontend::Float32Codec>) {
        for (std::int64_t i = 0; i < count; ++i)
            out[i] *= trim_;
    }
}

template class Writer<frontend::Float32Codec>;
template class Writer<frontend::Int16Codec>;
template class Writer<frontend::Int24MsbCodec>;

} // namespace orvo::job
