#include "Levels.h"

#include <sndfile.h>

#include <cmath>

namespace orvo {

ClipCounter::ClipCounter(int outputBits) : bits_(outputBits) {}

namespace {

// How many of the samples lie at or beyond the bounds.
template <class Sample> std::int64_t CountBeyond(const Sample* samples, std::int64_t count, Sample low, Sample high)
{
    return CountWhere(samples, count, [low, high](Sample s) { return (s >= high) | (s <= low); });
}

} // namespace

// A sample reaches full scale of an output of b bits when its top b bits are all ones, or all but the sign bit are
// zeros: at or above the largest value whose low bits are zeros, at or below the lowest whose low bits are ones.
// Wider outputs hold every sample exactly: the bounds are the type's own.
void ClipCounter::Add(const short* samples, std::int64_t count)
{
    const int step = 1 << (bits_ > 0 && bits_ < 16 ? 16 - bits_ : 0);
    const auto high = static_cast<short>(32768 - step);
    const auto low = static_cast<short>(-32768 + step - 1);
    count_ += CountBeyond(samples, count, low, high);
}

void ClipCounter::Add(const int* samples, std::int64_t count)
{
    const std::int64_t step = std::int64_t{1} << (bits_ > 0 && bits_ < 32 ? 32 - bits_ : 0);
    const auto high = static_cast<int>((std::int64_t{1} << 31) - step);
    const auto low = static_cast<int>(-(std::int64_t{1} << 31) + step - 1);
    count_ += CountBeyond(samples, count, low, high);
}

void ClipCounter::Add(const float* samples, std::int64_t count)
{
    // libsndfile scales by the largest integer, rounds to the nearest and clips at the integer range, so a value
    // within half a step of 1.0 (or beyond it) lands on full scale.
    const double largest = bits_ > 0 ? std::ldexp(1.0, bits_ - 1) - 1.0 : 0.0;
    const double high = bits_ > 0 ? (largest - 0.5) / largest : 1.0;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double value = samples[i];
        n += (value >= high) | (value <= -high);
    }
    count_ += n;
}

int IntegerBits(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

} // namespace orvo
