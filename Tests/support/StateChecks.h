// Invariants of a live instance that must hold after every call, whatever audio and parameters it was given.
// Shared by the tests, the fuzz targets and the long run.
#ifndef ORVO_TEST_STATE_CHECKS_H
#define ORVO_TEST_STATE_CHECKS_H

#include "effect/LimiterEffect.h"

#include <string>

// Empty when the instance is sound; otherwise what is wrong: a gain outside [0, 1] or NaN, a hold count or
// filter state that is not finite, a NaN in a delay line, ring positions outside the ring or not the lookahead
// apart, a fade gain outside [0, 1], a bypass state other than 0 or 1.
std::string DescribeStateFault(const LimiterEffect& instance);

#endif
