#include "LimiterGains.h"

#include <OrvoLimiter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace orvo {

namespace {

struct InstanceDeleter {
    void operator()(LimiterEffect* instance) const { Deallocate(instance); }
};
using Instance = std::unique_ptr<LimiterEffect, InstanceDeleter>;

constexpr std::uint32_t PROBE_RATE = 48000;
constexpr int PROBE_BLOCKS = 8; // 8192 frames: the delay line and the gain smoothing have long settled

double MeasureIdleGain()
{
    Instance instance(InitEffect(32, 2, 1, PROBE_RATE));
    if (!instance) return 1.0;
    // Far below the threshold even after the input gain, so the limiter's gain stays at rest.
    constexpr float LEVEL = 1.0f / 1024.0f;
    std::vector<float> frames(2 * ORVO_MAX_BLOCK_FRAMES);
    for (int block = 0; block < PROBE_BLOCKS; ++block) {
        std::fill(frames.begin(), frames.end(), LEVEL);
        Process(frames.data(), frames.data(), instance.get(), ORVO_MAX_BLOCK_FRAMES);
    }
    return static_cast<double>(frames.back()) / LEVEL;
}

double Magnitude(const std::uint8_t* at, SamplePath path)
{
    switch (path) {
    case SamplePath::Int16: {
        std::int16_t value;
        std::memcpy(&value, at, 2);
        return std::fabs(value / 32768.0);
    }
    case SamplePath::Int24: {
        const std::int32_t value = static_cast<std::int32_t>((static_cast<std::uint32_t>(at[0]) << 8) |
                                                             (static_cast<std::uint32_t>(at[1]) << 16) |
                                                             (static_cast<std::uint32_t>(at[2]) << 24));
        return std::fabs(value / 2147483648.0);
    }
    default: {
        float value;
        std::memcpy(&value, at, 4);
        return std::fabs(static_cast<double>(value));
    }
    }
}

} // namespace

double IdleGain()
{
    static const double gain = MeasureIdleGain();
    return gain;
}

double MeasureCeiling(SamplePath path)
{
    const int bytes = path == SamplePath::Int16 ? 2 : path == SamplePath::Int24 ? 3 : 4;
    Instance instance(InitEffect(static_cast<std::uint8_t>(bytes * 8), 2, 1, PROBE_RATE));
    if (!instance) return 1.0;
    // A full-scale square wave at 375 Hz holds the limiter in gain reduction; the loudest output of the settled
    // second half is the ceiling.
    std::vector<std::uint8_t> frames(2 * ORVO_MAX_BLOCK_FRAMES * bytes);
    double ceiling = 0.0;
    constexpr int BLOCKS = 24;
    for (int block = 0; block < BLOCKS; ++block) {
        for (int i = 0; i < 2 * ORVO_MAX_BLOCK_FRAMES; ++i) {
            const bool high = ((i / 2) / 64) % 2 == 0;
            std::uint8_t* at = frames.data() + i * bytes;
            if (path == SamplePath::Int16) {
                const std::int16_t value = high ? 32767 : -32768;
                std::memcpy(at, &value, 2);
            } else if (path == SamplePath::Int24) {
                const std::uint32_t value = high ? 0x7FFFFFu : 0x800000u;
                at[0] = static_cast<std::uint8_t>(value);
                at[1] = static_cast<std::uint8_t>(value >> 8);
                at[2] = static_cast<std::uint8_t>(value >> 16);
            } else {
                const float value = high ? 1.0f : -1.0f;
                std::memcpy(at, &value, 4);
            }
        }
        Process(frames.data(), frames.data(), instance.get(), ORVO_MAX_BLOCK_FRAMES);
        if (block >= BLOCKS / 2) {
            for (int i = 0; i < 2 * ORVO_MAX_BLOCK_FRAMES; ++i)
                ceiling = std::max(ceiling, Magnitude(frames.data() + i * bytes, path));
        }
    }
    return ceiling;
}

} // namespace orvo
