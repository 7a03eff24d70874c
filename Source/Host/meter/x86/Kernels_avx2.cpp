// AVX2 kernels, compiled with a function attribute and chosen only where the processor reports AVX2: the
// K-weighting of all four lanes in one register of doubles, the interpolator two frames at a time, and both in one
// pass. No fused multiply-add: the same roundings as the plain kernels.
#include "meter/Kernels.h"

#if ORVO_METER_AVX2

#include <immintrin.h>

#include <algorithm>

#define ORVO_AVX2 __attribute__((target("avx2")))
#define ORVO_TARGET ORVO_AVX2
#include "meter/x86/PeakPoints.h"

namespace orvo::meter {

ORVO_AVX2 void Weigh_avx2(const float* x, std::size_t n, const KWeighting& k, WeightingState& s)
{
    Weighting weighting(k, s);
    for (std::size_t i = 0; i < n; ++i)
        weighting.Step(x + i * LANES);
    weighting.Store(s);
}

ORVO_AVX2 void Peak_avx2(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip)
{
    PeakFrames<Two>(x, n, f, s, skip, nullptr);
}

ORVO_AVX2 void Measure_avx2(const float* x, std::size_t n, const KWeighting& k, WeightingState& w, const PeakFilter& f,
                            PeakState& p, bool skip)
{
    Weighting weighting(k, w);
    PeakFrames<Two>(x, n, f, p, skip, &weighting);
    weighting.Store(w);
}

} // namespace orvo::meter

#endif
