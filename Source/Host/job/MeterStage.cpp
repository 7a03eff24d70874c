#include "job/MeterStage.h"

#include <algorithm>

namespace orvo::job {

template <class Codec>
MeterStage<Codec>::MeterStage(JobLoudnessMeter& meter, int channels, std::int64_t skip, float trim, bool fromFloats)
    : meter_(meter), channels_(channels), trim_(trim), fromFloats_(fromFloats), skip_(skip),
      output_(static_cast<std::size_t>(IO_FRAMES * channels))
{
}

template <class Codec> void MeterStage<Codec>::Meter(const Block<Codec>& block)
{
    const std::int64_t inputFrames = block.framesRead - framesRead_;
    framesRead_ = block.framesRead;
    if (fromFloats_)
        meter_.AddInput(block.floats.data(), inputFrames);
    else
        meter_.AddInput(block.input.data(), inputFrames);
    const std::int64_t first = std::min(skip_, block.frames);
    skip_ -= first;
    const auto* stereo = block.stereo.data();
    auto* out = output_.data();
    // As floats at full scale 1.0 (exact: the integers scale by a power of two), the meter's own form.
    const std::int64_t step = channels_ == 2 ? 1 : 2; // mono: the left of the library's two channels
    for (std::int64_t i = first * 2; i < block.frames * 2; i += step)
        *out++ = Codec::ToFloat(Codec::Decode(stereo + i * Codec::BYTES));
    // What is written carries the trim (Writer), so what is metered must too, multiplied the same way.
    if (trim_ != 1.0f) {
        for (float* sample = output_.data(); sample != out; ++sample)
            *sample *= trim_;
    }
    meter_.AddOutput(output_.data(), block.frames - first);
}

template class MeterStage<frontend::Float32Codec>;
template class MeterStage<frontend::Int16Codec>;
template class MeterStage<frontend::Int24MsbCodec>;

} // namespace orvo::job
