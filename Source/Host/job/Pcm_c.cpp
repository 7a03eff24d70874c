// The plain kernels: the codec's functions, one sample at a time; every architecture's path, and what the others
// are held to.
#include "job/Pcm.h"

#include <algorithm>
#include <cmath>

namespace orvo::job {

namespace {

template <class Codec>
float DecodeLevels(const std::uint8_t* bytes, std::int64_t count, float* floats, float* levels, float peak)
{
    for (std::int64_t i = 0; i < count; ++i) {
        const float x = Codec::ToFloat(Codec::Decode(bytes + i * Codec::BYTES));
        if (floats != nullptr) floats[i] = x;
        levels[i] = std::fabs(x);
        peak = std::max(peak, levels[i]);
    }
    return peak;
}

template <class Codec>
float DecodeSamples(const std::uint8_t* bytes, std::int64_t count, typename Codec::Sample* samples, float* levels,
                    float peak)
{
    for (std::int64_t i = 0; i < count; ++i) {
        samples[i] = Codec::Decode(bytes + i * Codec::BYTES);
        levels[i] = std::fabs(Codec::ToFloat(samples[i]));
        peak = std::max(peak, levels[i]);
    }
    return peak;
}

template <class Codec>
void DecodeFloats(const std::uint8_t* bytes, std::int64_t frames, float* floats, std::int64_t stride)
{
    for (std::int64_t i = 0; i < frames; ++i) {
        floats[i * stride] = Codec::ToFloat(Codec::Decode(bytes + 2 * i * Codec::BYTES));
        floats[i * stride + 1] = Codec::ToFloat(Codec::Decode(bytes + (2 * i + 1) * Codec::BYTES));
    }
}

template <class Codec>
float EncodeSamples(const typename Codec::Sample* samples, std::int64_t count, std::uint8_t* bytes, float* levels,
                    float peak)
{
    for (std::int64_t i = 0; i < count; ++i) {
        Codec::Encode(bytes + i * Codec::BYTES, samples[i]);
        levels[i] = std::fabs(Codec::ToFloat(samples[i]));
        peak = std::max(peak, levels[i]);
    }
    return peak;
}

} // namespace

template <class Codec> PcmKernels<Codec> PcmKernelsPlain()
{
    return {&DecodeLevels<Codec>, &DecodeSamples<Codec>, &DecodeFloats<Codec>, &EncodeSamples<Codec>};
}

template PcmKernels<frontend::Int16Codec> PcmKernelsPlain();
template PcmKernels<frontend::Int24MsbCodec> PcmKernelsPlain();

} // namespace orvo::job
