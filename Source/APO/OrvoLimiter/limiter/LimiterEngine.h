// Limiter engine: settings, per-channel state and the operations that reset and run it.
#ifndef ORVO_LIMITER_ENGINE_H
#define ORVO_LIMITER_ENGINE_H

#include "InstructionSets.h"

#include <cstdint>
#include <initializer_list>

constexpr int LOOKAHEAD_RING_SIZE = 2001;
constexpr int LOOKAHEAD_MAX = LOOKAHEAD_RING_SIZE - 1;

// Gain-smoothing filter: b0 z^-1 / (1 + a1 z^-1 + a2 z^-2), the same at every sample rate.
constexpr float SMOOTHING_B0 = 0.00160315982f; // 0x3AD2211E
constexpr float SMOOTHING_A1 = -1.93023705f;   // 0xBFF71202
constexpr float SMOOTHING_A2 = 0.931840420f;   // 0x3F6E8D18

struct LimiterSettings {
    float inputGainDb;
    float thresholdDb;
    float attackMs;
    float releaseMs;
    float ceilingOffsetDb;
    float holdMs;
    float lookaheadSamples;
};

struct ChannelLimiter {
    float inputGain;
    float threshold;
    float attackStep;
    float ceiling;
    float holdSamples;
    float releaseCoeff;
    float invCeiling;
    std::int32_t writePos;
    std::int32_t readPos;
    float ring[LOOKAHEAD_RING_SIZE];
    float gain;
    float holdCount;
    float filterState1;
    float filterState2;
};

// Where a stereo loop stands in the two channels' delay lines. It runs in stretches in which no position wraps,
// so that the loop itself never tests for the wrap.
struct StereoRingPositions {
    std::int32_t writeLeft;
    std::int32_t readLeft;
    std::int32_t writeRight;
    std::int32_t readRight;
};

inline StereoRingPositions LoadRingPositions(const ChannelLimiter* left, const ChannelLimiter* right)
{
    return {left->writePos, left->readPos, right->writePos, right->readPos};
}

inline void StoreRingPositions(const StereoRingPositions& at, ChannelLimiter* left, ChannelLimiter* right)
{
    left->writePos = at.writeLeft;
    left->readPos = at.readLeft;
    right->writePos = at.writeRight;
    right->readPos = at.readRight;
}

// At most wanted frames, and none past the end of either ring.
inline std::int32_t StretchBeforeWrap(const StereoRingPositions& at, std::int32_t wanted)
{
    std::int32_t frames = wanted;
    for (const std::int32_t pos : {at.writeLeft, at.readLeft, at.writeRight, at.readRight})
        if (frames > LOOKAHEAD_RING_SIZE - pos) frames = LOOKAHEAD_RING_SIZE - pos;
    return frames;
}

inline void AdvanceRingPositions(StereoRingPositions* at, std::int32_t frames)
{
    at->writeLeft = (at->writeLeft + frames) % LOOKAHEAD_RING_SIZE;
    at->readLeft = (at->readLeft + frames) % LOOKAHEAD_RING_SIZE;
    at->writeRight = (at->writeRight + frames) % LOOKAHEAD_RING_SIZE;
    at->readRight = (at->readRight + frames) % LOOKAHEAD_RING_SIZE;
}

struct LimiterEngine {
    LimiterSettings settings;
    float sampleRate;
    ChannelLimiter channelLimiters[2];
};

// Float to int32, truncating toward zero. Values beyond the int32 range saturate and NaN gives 0, where a plain
// cast would be undefined; every in-range value converts exactly as the cast does.
std::int32_t TruncateToInt32(float value);

void ResetLimiter(LimiterSettings* settings, float sampleRate, LimiterEngine* engine);
void ApplySettings(const LimiterSettings* settings, LimiterEngine* engine);
void ResetChannel(ChannelLimiter* channel, LimiterSettings* settings, std::int32_t sampleRate);
void DeriveCoefficients(ChannelLimiter* channel, LimiterSettings* settings, std::int32_t sampleRate);

void ProcessChannel(ChannelLimiter* channel, const float* input, float* output, std::int32_t sampleCount);

// Limits planar input into planar output for both channels (frameCount 0 or less does nothing). The algorithm is
// stated as blocks of 32 frames, the left channel's block before the right one's. The two channels share no
// value, and each channel keeps its whole state in its own record, so any order that runs every channel's frames
// in sequence leaves the same bits: all left frames then all right ones (the plain variant), or both channels in
// lockstep, one frame of each per step (the SIMD variants, one channel per lane, each lane doing exactly
// ProcessChannel's operations in ProcessChannel's order).
using StereoBlockFn = void (*)(float* const* inputs, float* const* outputs, std::int32_t frameCount,
                               LimiterEngine* engine);
void ProcessStereoBlock_c(float* const* inputs, float* const* outputs, std::int32_t frameCount, LimiterEngine* engine);
#if ORVO_HAVE_SSE2
void ProcessStereoBlock_sse2(float* const* inputs, float* const* outputs, std::int32_t frameCount,
                             LimiterEngine* engine);
#endif
#if ORVO_HAVE_NEON
void ProcessStereoBlock_neon(float* const* inputs, float* const* outputs, std::int32_t frameCount,
                             LimiterEngine* engine);
#endif
// The fastest variant this build has (SSE2 and NEON are baseline where they are compiled).
void ProcessStereoBlock(float* const* inputs, float* const* outputs, std::int32_t frameCount, LimiterEngine* engine);

#endif
