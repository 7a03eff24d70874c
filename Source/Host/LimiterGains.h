// Figures of the library's fixed tuning: measured through its public entry points where they can be, so that the
// host cannot drift from the library it loads; the ceiling and the clamp as the library's header states them.
#ifndef ORVO_HOST_LIMITER_GAINS_H
#define ORVO_HOST_LIMITER_GAINS_H

#include "HostCore.h"

namespace orvo {

// The gain the limiter applies to quiet audio (its input gain, as the gain smoothing settles on it), linear.
// Gain reduction is measured below this gain. Computed once, on first use; thread-safe.
double IdleGain();

// The limiter's ceiling in dBFS, as its header states it: the level towards which its release draws a steady
// loud signal. It is not a bound: short peaks pass it (the threshold they are caught at is 0 dBFS after the input
// gain, and the gain smoothing lets their first samples through), so float output and its true peak can pass
// 0 dBFS, and a full-scale DC input settles at -0.79 dBFS.
inline constexpr double CEILING_DBFS = -0.848;

// Where the library's integer paths hold the limited signal (+-0.99 of full scale, written as +-32439 or
// +-8304722), linear full scale 1.0 as libsndfile reads the samples; 0 for the float path, which has no clamp.
double IntegerClampLevel(SamplePath path);

} // namespace orvo

#endif
