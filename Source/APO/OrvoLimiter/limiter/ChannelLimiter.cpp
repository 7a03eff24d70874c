// The per-sample signal path: gain computer, lookahead delay line and gain-smoothing filter.
#include "LimiterEngine.h"

#include <cmath>

void ProcessChannel(ChannelLimiter* channel, const float* input, float* output, std::int32_t sampleCount)
{
    const float inputGain = channel->inputGain;
    const float threshold = channel->threshold;
    const float attackStep = channel->attackStep;
    const float holdSamples = channel->holdSamples;
    const float releaseCoeff = channel->releaseCoeff;
    const float invCeiling = channel->invCeiling;
    float gain = channel->gain;
    float holdCount = channel->holdCount;
    float y1 = channel->filterState1;
    float y2 = channel->filterState2;
    std::int32_t writePos = channel->writePos;
    std::int32_t readPos = channel->readPos;
    float* ring = channel->ring;

    for (std::int32_t i = 0; i < sampleCount; ++i) {
        const float x = input[i];
        const float level = (std::fabs(x) * gain) * inputGain;

        // A level that is not at or below the threshold attacks. Only NaN differs from a plain "above": an
        // infinite sample after the gain has fallen to exactly 0 gives inf * 0, and releasing on that NaN would
        // poison the gain for good, whereas attacking keeps it at 0 until finite audio lets it recover.
        if (!(level <= threshold)) {
            const float r = 1.0f - (level - threshold);
            if (r > attackStep)
                gain = gain * r;
            else
                gain = gain * attackStep;
            holdCount = holdSamples;
        } else if (holdCount != 0.0f) {
            if (holdCount > 1.0f)
                holdCount = holdCount - 1.0f;
            else
                holdCount = 0.0f;
        } else {
            const float u = 1.0f - gain;
            gain = 1.0f - (((1.0f - releaseCoeff) * u) * (invCeiling * level) + u * releaseCoeff);
            // A level just under the threshold pulls a gain that is already almost 0 below it (a finite sample
            // some 110 dB over full scale). A negative gain makes the next infinite level minus infinity, which
            // releases the gain to infinity, and the filter to NaN: hold it at 0 instead. A gain that stays at
            // or above 0 is never touched.
            if (gain < 0.0f) gain = 0.0f;
        }

        ring[writePos] = x;
        writePos = writePos == LOOKAHEAD_MAX ? 0 : writePos + 1;
        const float delayed = ring[readPos];
        readPos = readPos == LOOKAHEAD_MAX ? 0 : readPos + 1;

        const float s = gain * inputGain;
        const float out = delayed * (y1 * SMOOTHING_B0);
        const float y = (s - y1 * SMOOTHING_A1) - y2 * SMOOTHING_A2;
        y2 = y1;
        y1 = y;
        output[i] = out;
    }

    channel->gain = gain;
    channel->holdCount = holdCount;
    channel->filterState1 = y1;
    channel->filterState2 = y2;
    channel->writePos = writePos;
    channel->readPos = readPos;
}

void ProcessStereoBlock_c(float* const* inputs, float* const* outputs, std::int32_t frameCount, LimiterEngine* engine)
{
    if (frameCount <= 0) return;
    ProcessChannel(&engine->channelLimiters[0], inputs[0], outputs[0], frameCount);
    ProcessChannel(&engine->channelLimiters[1], inputs[1], outputs[1], frameCount);
}

void ProcessStereoBlock(float* const* inputs, float* const* outputs, std::int32_t frameCount, LimiterEngine* engine)
{
#if ORVO_HAVE_SSE2
    ProcessStereoBlock_sse2(inputs, outputs, frameCount, engine);
#elif ORVO_HAVE_NEON
    ProcessStereoBlock_neon(inputs, outputs, frameCount, engine);
#else
    ProcessStereoBlock_c(inputs, outputs, frameCount, engine);
#endif
}
