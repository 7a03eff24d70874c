#include "Levels.h"

#include <sndfile.h>

#include <cmath>
#include <limits>

namespace orvo {

ClipCounter::ClipCounter(int outputBits) : bits_(outputBits) {}

void ClipCounter::Add(const short* samples, std::int64_t count)
{
    // A 16-bit sample reaches full scale of an output of b bits when its top b bits are all ones, or it is the
    // lowest value; wider outputs hold every 16-bit value exactly.
    const int shift = bits_ > 0 && bits_ < 16 ? 16 - bits_ : 0;
    const int high = 32767 >> shift;
    const int low = -32768 >> shift;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const int value = samples[i] >> shift;
        n += (value >= high) | (value <= low);
    }
    count_ += n;
}

void ClipCounter::Add(const int* samples, std::int64_t count)
{
    const int shift = bits_ > 0 && bits_ < 32 ? 32 - bits_ : 0;
    const std::int64_t high = std::numeric_limits<int>::max() >> shift;
    const std::int64_t low = std::numeric_limits<int>::min() >> shift;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t value = samples[i] >> shift;
        n += (value >= high) | (value <= low);
    }
    count_ += n;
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
