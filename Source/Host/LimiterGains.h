// Figures of the library's fixed tuning, measured through its public entry points rather than copied here, so
// that the host cannot drift from the library it loads.
#ifndef ORVO_HOST_LIMITER_GAINS_H
#define ORVO_HOST_LIMITER_GAINS_H

#include "HostCore.h"

namespace orvo {

// The gain the limiter applies to quiet audio (its input gain, as the gain smoothing settles on it), linear.
// Gain reduction is measured below this gain. Computed once, on first use; thread-safe.
double IdleGain();

// The highest output level, linear full scale 1.0, that the limiter settles at on a full-scale input on the given
// path (the integer paths' clamp lies below full scale). Computed on each call; cheap (a fraction of a second of
// audio).
double MeasureCeiling(SamplePath path);

} // namespace orvo

#endif
