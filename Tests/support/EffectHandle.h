// An effect instance that frees itself, for tests of the entry points.
#ifndef ORVO_TEST_EFFECT_HANDLE_H
#define ORVO_TEST_EFFECT_HANDLE_H

#include "effect/LimiterEffect.h"

#include <cstdint>
#include <memory>

// Ties an effect's lifetime to a scope: what InitEffect returns goes into a unique_ptr whose
// deleter passes it to Deallocate, a step skipped for null.
struct EffectDeleter {
    void operator()(LimiterEffect* effect) const { Deallocate(effect); }
};
using EffectHandle = std::unique_ptr<LimiterEffect, EffectDeleter>;

inline EffectHandle MakeEffect(std::uint8_t sampleBits, std::uint8_t interleaved, std::uint32_t sampleRate)
{
    return EffectHandle(InitEffect(sampleBits, 2, interleaved, sampleRate));
}

inline std::int32_t Set(LimiterEffect* effect, std::uint32_t id, std::int32_t value)
{
    // The pointer refers to this function's own parameter, so it is valid only during the call.
    return SetParam(effect, id, &value);
}

#endif
