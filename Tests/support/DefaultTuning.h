// The limiter's fixed tuning as the tests expect to find it, written out once. The reference model keeps its
// own copy (Reference.h), so that a wrong default in the library cannot also pass through the model.
#ifndef ORVO_TEST_DEFAULT_TUNING_H
#define ORVO_TEST_DEFAULT_TUNING_H

#include "limiter/LimiterEngine.h"

// Input gain 4 dB, threshold 0 dB, attack 5 ms, release 1384 ms, ceiling -0.848 dB, no hold, 131 frames ahead.
constexpr LimiterSettings DEFAULT_TUNING = {4.0f, 0.0f, 5.0f, 1384.0f, -0.848f, 0.0f, 131.0f};

// The default tuning with one field changed.
inline LimiterSettings TuningWith(float LimiterSettings::*field, float value)
{
    LimiterSettings settings = DEFAULT_TUNING;
    settings.*field = value;
    return settings;
}

#endif
