// Gain reduction against the idle gain, the one way every front end reads it.
#include "OrvoFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace orvo::frontend {

namespace {

// 2048 frames: the output is at its final value from about 400 frames on, at every rate (the tuning is in frames);
// more only delays every start of a tool that reads the gain.
constexpr int PROBE_BLOCKS = 2;
// Far below the threshold even after the input gain, so the limiter's gain stays at rest; a power of two, so
// that the output divided by it is the gain exactly.
constexpr float PROBE_LEVEL = 1.0f / 1024.0f;

} // namespace

float MeasureIdleGain(std::uint32_t sampleRate)
{
    LimiterEffect* instance = InitEffect(32, 2, 1, sampleRate);
    if (instance == nullptr) return 1.0f;
    float frames[2 * ORVO_MAX_BLOCK_FRAMES];
    for (int block = 0; block < PROBE_BLOCKS; ++block) {
        std::fill(std::begin(frames), std::end(frames), PROBE_LEVEL);
        Process(frames, frames, instance, ORVO_MAX_BLOCK_FRAMES);
    }
    Deallocate(instance);
    return frames[2 * ORVO_MAX_BLOCK_FRAMES - 1] / PROBE_LEVEL;
}

double GainReductionDb(float inputOverOutput, float idleGain)
{
    return std::max(0.0, 20.0 * std::log10(static_cast<double>(inputOverOutput) * idleGain));
}

float MeterReductionDb(float inputOverOutput, float idleGain, float maxDb)
{
    if (static_cast<double>(inputOverOutput) * idleGain <= 1.0 + 1e-6) return 0.0f;
    const double db = GainReductionDb(inputOverOutput, idleGain);
    return db < maxDb ? static_cast<float>(db) : maxDb;
}

} // namespace orvo::frontend
