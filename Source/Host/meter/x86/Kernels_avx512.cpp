// The AVX-512 interpolator, compiled with a function attribute and chosen only where the processor reports
// AVX-512F: four frames at a time, alone or in one pass with the AVX2 K-weighting (its four lanes of doubles fill
// an AVX2 register already). No fused multiply-add: the same roundings as the plain kernels.
#include "meter/Kernels.h"

#if ORVO_METER_AVX512

#include <immintrin.h>

#include <algorithm>

// GCC 12 takes the undefined lanes inside its own _mm512_extractf32x4_ps and _mm512_broadcast_f32x4 for
// uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define ORVO_TARGET __attribute__((target("avx512f")))
#define ORVO_POINTS_512
#include "meter/x86/PeakPoints.h"

namespace orvo::meter {

ORVO_TARGET void Peak_avx512(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip)
{
    PeakFrames<Four>(x, n, f, s, skip, nullptr);
}

ORVO_TARGET void Measure_avx512(const float* x, std::size_t n, const KWeighting& k, WeightingState& w,
                                const PeakFilter& f, PeakState& p, bool skip)
{
    Weighting weighting(k, w);
    PeakFrames<Four>(x, n, f, p, skip, &weighting);
    weighting.Store(w);
}

} // namespace orvo::meter

#endif
