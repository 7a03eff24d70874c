// The effect instance record and the crossfade ramp that the sample paths step once per frame.
#ifndef ORVO_LIMITER_EFFECT_H
#define ORVO_LIMITER_EFFECT_H

#include "../OrvoLimiter.h"
#include "../limiter/LimiterEngine.h"
#include "../transport/Transport.h"

#include <cstdint>

constexpr int SCRATCH_FRAMES = ORVO_MAX_BLOCK_FRAMES;
constexpr float DEFAULT_FADE_TIME = 0.2f;

struct LimiterEffect {
    std::uint8_t sampleBits;
    std::uint8_t channelCount;
    std::uint8_t interleaved;
    std::uint32_t sampleRate;
    LimiterSettings settings;
    float** scratchIn;
    float** scratchOut;
    LimiterEngine engine;
    std::int32_t bypassState;
    std::int32_t pendingBypass;
    float fadeRate;
    float fadeGain;
    float fadeTime;
    // The sample path's operations for the stored format and layout, chosen by InitEffect and ReinitEffect.
    TransportTable transport;
};

// Writes the next fade gain to *gainOut and fullScale times it to *scaledOut; writes nothing while no ramp runs.
void StepFade(LimiterEffect* instance, float* gainOut, std::uint32_t* scaledOut, std::uint32_t fullScale);

// Puts the bypass and crossfade state back to limiting, no ramp, default fade time.
void ResetBypassState(LimiterEffect* instance);

// The host's rate as the engine's float: unsigned, rounded to nearest.
inline float EngineSampleRate(std::uint32_t sampleRate)
{
    return static_cast<float>(sampleRate);
}

#endif
