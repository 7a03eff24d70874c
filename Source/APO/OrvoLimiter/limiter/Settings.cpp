// Default settings, their clamps, and the coefficients derived from them for a sample rate.
#include "LimiterEngine.h"
#include "RoundedMath.h"

#include <cmath>
#include <cstring>

namespace {

constexpr LimiterSettings DEFAULT_SETTINGS = {4.0f, 0.0f, 5.0f, 1384.0f, -0.848f, 0.0f, 131.0f};

// 10^x and e^x in double on the widened float, rounded once to float. The libm's pow and exp give these values
// where they are correctly rounded, but not on every platform (see RoundedMath.h).
float Pow10(float x)
{
    return RoundedPow10(x);
}
float ExpD(float x)
{
    return RoundedExp(x);
}

void Clamp(float* value, float low, float high)
{
    if (*value < low) *value = low;
    if (*value > high) *value = high;
}

} // namespace

std::int32_t TruncateToInt32(float value)
{
    if (value != value) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value < -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

void ResetLimiter(LimiterSettings* settings, float sampleRate, LimiterEngine* engine)
{
    *settings = DEFAULT_SETTINGS;
    engine->sampleRate = sampleRate;
    ApplySettings(settings, engine);
}

void ApplySettings(const LimiterSettings* settings, LimiterEngine* engine)
{
    engine->settings = *settings;
    const std::int32_t rate = TruncateToInt32(engine->sampleRate);
    ResetChannel(&engine->channelLimiters[0], &engine->settings, rate);
    ResetChannel(&engine->channelLimiters[1], &engine->settings, rate);
}

void ResetChannel(ChannelLimiter* channel, LimiterSettings* settings, std::int32_t sampleRate)
{
    std::memset(channel, 0, sizeof(*channel));
    // A lookahead outside the ring would index past it: hold it to 0..2000 slots (NaN counts as 0).
    float lookahead = settings->lookaheadSamples;
    if (!(lookahead >= 0.0f)) lookahead = 0.0f;
    if (lookahead > static_cast<float>(LOOKAHEAD_MAX)) lookahead = static_cast<float>(LOOKAHEAD_MAX);
    channel->readPos = 0;
    channel->writePos = static_cast<std::int32_t>(lookahead);
    DeriveCoefficients(channel, settings, sampleRate);
    channel->gain = 1.0f;
    channel->holdCount = 0.0f;
    channel->filterState1 = 0.0f;
    channel->filterState2 = 0.0f;
}

void DeriveCoefficients(ChannelLimiter* channel, LimiterSettings* settings, std::int32_t sampleRate)
{
    const float fs = static_cast<float>(sampleRate);

    Clamp(&settings->inputGainDb, 0.0f, 30.0f);
    channel->inputGain = Pow10(settings->inputGainDb * 0.05f);

    Clamp(&settings->thresholdDb, -100.0f, 0.0f);
    channel->threshold = Pow10(settings->thresholdDb * 0.05f);

    Clamp(&settings->attackMs, 0.1f, 20.0f);
    const float attackSamples = (fs * settings->attackMs) / 1000.0f;
    channel->attackStep = Pow10(-1.0f / attackSamples);

    Clamp(&settings->ceilingOffsetDb, -1.0f, 0.0f);
    channel->ceiling = Pow10((settings->thresholdDb + settings->ceilingOffsetDb) * 0.05f);

    if (settings->holdMs > 20.0f) settings->holdMs = 20.0f;
    channel->holdSamples = static_cast<float>(TruncateToInt32((fs * settings->holdMs) / 1000.0f + 0.5f));

    Clamp(&settings->releaseMs, 10.0f, 2000.0f);
    const float releaseSamples = (fs * settings->releaseMs) / 1000.0f;
    channel->releaseCoeff = ExpD(-1.0f / releaseSamples);

    channel->invCeiling = 1.0f / channel->ceiling;
}
