#include "job/MeterStage.h"

#include <algorithm>
#include <type_traits>

namespace orvo::job {

template <class Codec>
MeterStage<Codec>::MeterStage(JobLoudnessMeter& meter, int channels, std::int64_t skip, float trim, Transfer in,
                              bool decodes)
    : meter_(meter), channels_(channels), trim_(trim), in_(in), decodes_(decodes), pcm_(JobPcmKernels<Codec>()),
      skip_(skip)
{
}

template <class Codec> bool MeterStage<Codec>::ConvertsInput(Transfer in)
{
    return in != Transfer::Floats && !std::is_same_v<typename Codec::Sample, float>;
}

template <class Codec> void MeterStage<Codec>::Convert(Block<Codec>& block)
{
    block.meterInputFrames = block.framesRead - framesRead_;
    framesRead_ = block.framesRead;
    // As floats at full scale 1.0 (exact: the integers scale by a power of two), the meter's own form.
    if (ConvertsInput(in_) && in_ != Transfer::Bytes) {
        for (std::int64_t i = 0; i < block.meterInputFrames * channels_; ++i)
            block.meterInput[i] = Codec::ToFloat(block.input[i]);
    }
    const std::int64_t first = std::min(skip_, block.frames);
    skip_ -= first;
    block.meterOutputFirst = first;
    block.meterOutputFrames = block.frames - first;
    if (DecodesOutput()) return;
    const auto* stereo = block.stereo.data();
    float* out = block.meterOutput.data();
    if (PACKED_PCM<Codec> && channels_ == 2) {
        pcm_.decodeFloats(stereo + first * 2 * Codec::BYTES, block.frames - first, out, 2);
        out += (block.frames - first) * 2;
    } else {
        const std::int64_t step = channels_ == 2 ? 1 : 2; // mono: the left of the library's two channels
        for (std::int64_t i = first * 2; i < block.frames * 2; i += step)
            *out++ = Codec::ToFloat(Codec::Decode(stereo + i * Codec::BYTES));
    }
    // What is written carries the trim (Writer), so what is metered must too, multiplied the same way.
    if (trim_ != 1.0f) {
        for (float* sample = block.meterOutput.data(); sample != out; ++sample)
            *sample *= trim_;
    }
}

template <class Codec> const float* MeterStage<Codec>::InputFloats(const Block<Codec>& block) const
{
    if (in_ == Transfer::Floats) return block.floats.data();
    if constexpr (std::is_same_v<typename Codec::Sample, float>)
        return block.input.data();
    else
        return block.meterInput.data();
}

template <class Codec> void MeterStage<Codec>::Meter(const Block<Codec>& block) const
{
    if (DecodesOutput()) {
        const std::uint8_t* stereo = block.stereo.data() + block.meterOutputFirst * 2 * Codec::BYTES;
        meter_.AddDecoding(InputFloats(block), block.meterInputFrames, block.meterOutputFrames,
                           [&](float* to, std::int64_t from, std::int64_t frames) {
                               pcm_.decodeFloats(stereo + from * 2 * Codec::BYTES, frames, to, meter::LANES);
                           });
    } else {
        meter_.Add(InputFloats(block), block.meterInputFrames, block.meterOutput.data(), block.meterOutputFrames);
    }
}

template class MeterStage<frontend::Float32Codec>;
template class MeterStage<frontend::Int16Codec>;
template class MeterStage<frontend::Int24MsbCodec>;

} // namespace orvo::job
