#include "job/Reader.h"

#include "SoundFiles.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace orvo::job {

template <class Codec>
Reader<Codec>::Reader(InputFile& input, Transfer transfer, std::int64_t tail, float gain, bool meterFloats)
    : input_(input), channels_(input.Info().channels), transfer_(transfer), gain_(gain), meterFloats_(meterFloats),
      tail_(tail), pcm_(JobPcmKernels<Codec>()), levelHistory_(LATENCY * 2, 0.0f)
{
}

// The input frames of the next block, into block.input, or for Transfer::Bytes into block.stereo.
template <class Codec> std::int64_t Reader<Codec>::Fetch(Block<Codec>& block)
{
    std::int64_t frames = 0;
    switch (transfer_) {
    case Transfer::Bytes:
        frames = input_.ReadRaw(block.stereo.data(), IO_FRAMES, 2 * Codec::BYTES);
        break;
    case Transfer::Floats:
        frames = input_.Read(block.floats.data(), IO_FRAMES);
        for (std::int64_t i = 0; i < frames * channels_; ++i)
            block.input[i] = Codec::FromFloat(block.floats[i]);
        break;
    case Transfer::Samples:
        frames = input_.Read(block.input.data(), IO_FRAMES);
        break;
    }
    if (frames == 0) {
        inputDone_ = true;
        input_.CheckComplete(framesRead_);
    }
    return frames;
}

template <class Codec> void Reader<Codec>::Read(Block<Codec>& block)
{
    const std::int64_t frames = inputDone_ ? 0 : Fetch(block);
    framesRead_ += frames;
    const bool bytes = transfer_ == Transfer::Bytes;
    const auto* in = block.input.data();
    auto* stereo = block.stereo.data();
    std::copy(levelHistory_.begin(), levelHistory_.end(), block.level.begin());
    float* level = block.level.data() + LATENCY * 2;
    float peak = peak_;
    // Each sample is decoded once: for the levels and, straight from the bytes read, for the meter's floats (raw
    // bytes are read on the packed paths only, RunPath).
    if constexpr (PACKED_PCM<Codec>) {
        if (bytes)
            peak = pcm_.decodeLevels(stereo, frames * 2, meterFloats_ ? block.meterInput.data() : nullptr, level, peak);
        else if (channels_ == 2)
            peak = pcm_.encodeSamples(in, frames * 2, stereo, level, peak);
        else
            peak = EncodeFrames(in, frames, stereo, level, peak);
    } else {
        peak = EncodeFrames(in, frames, stereo, level, peak);
    }
    peak_ = peak;
    if (gain_ != 1.0f) ApplyGain(stereo, level, frames);
    // After the input, silence pushes the library's delayed last frames out.
    const std::int64_t silence = std::min(tail_, IO_FRAMES - frames);
    std::memset(stereo + frames * 2 * Codec::BYTES, 0, static_cast<std::size_t>(silence) * 2 * Codec::BYTES);
    std::fill(level + frames * 2, level + (frames + silence) * 2, 0.0f);
    tail_ -= silence;
    block.frames = frames + silence;
    block.framesRead = framesRead_;
    block.last = inputDone_ && tail_ == 0;
    // The last LATENCY frames' input levels are the history of the next block.
    std::copy(block.level.begin() + block.frames * 2, block.level.begin() + (block.frames + LATENCY) * 2,
              levelHistory_.begin());
}

// Frame by frame, mono doubled.
template <class Codec>
float Reader<Codec>::EncodeFrames(const Sample* in, std::int64_t frames, std::uint8_t* stereo, float* level,
                                  float peak) const
{
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto left = in[i * channels_];
        const auto right = channels_ == 1 ? left : in[i * channels_ + 1];
        Codec::Encode(stereo + (2 * i) * Codec::BYTES, left);
        Codec::Encode(stereo + (2 * i + 1) * Codec::BYTES, right);
        const float l = Magnitude<Codec>(left);
        const float r = Magnitude<Codec>(right);
        level[2 * i] = l;
        level[2 * i + 1] = r;
        peak = std::max(peak, std::max(l, r));
    }
    return peak;
}

template <class Codec> void Reader<Codec>::ApplyGain(std::uint8_t* stereo, float* level, std::int64_t frames) const
{
    if constexpr (std::is_same_v<Codec, frontend::Float32Codec>) {
        for (std::int64_t i = 0; i < frames * 2; ++i) {
            const float value = Codec::Decode(stereo + i * Codec::BYTES) * gain_;
            Codec::Encode(stereo + i * Codec::BYTES, value);
            level[i] = std::fabs(value);
        }
    }
}

template class Reader<frontend::Float32Codec>;
template class Reader<frontend::Int16Codec>;
template class Reader<frontend::Int24MsbCodec>;

} // namespace orvo::job
