#include "LimiterGains.h"

#include <OrvoFrontEnd.h>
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

} // namespace

double IdleGain()
{
    static const double gain = MeasureIdleGain();
    return gain;
}

double IntegerClampLevel(SamplePath path)
{
    switch (path) {
    case SamplePath::Int16:
        return frontend::Int16Codec::CLAMP_LEVEL;
    case SamplePath::Int24:
        return frontend::Int24MsbCodec::CLAMP_LEVEL;
    default:
        return 0.0;
    }
}

} // namespace orvo
