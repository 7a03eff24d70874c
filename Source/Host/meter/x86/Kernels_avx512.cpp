// The AVX-512 interpolator, compiled with a function attribute and chosen only where the processor reports
// AVX-512F: four frames at a time (the K-weighting's four lanes of doubles fill an AVX2 register already, so this
// set takes the AVX2 one). No fused multiply-add: the same roundings as the plain kernels.
#include "meter/Kernels.h"

#if ORVO_METER_AVX512

#include <immintrin.h>

#include <algorithm>

// GCC 12 takes the undefined upper lanes inside its own _mm512_extractf32x4_ps for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ORVO_TARGET __attribute__((target("avx512f")))
#define ORVO_POINTS_512
#include "meter/x86/PeakPoints.h"

namespace orvo::meter {

ORVO_TARGET void Peak_avx512(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip)
{
    const __m128 bound = _mm_set1_ps(f.bound);
    const __m128 tiny = _mm_set1_ps(0x1p-100f);
    const __m128 zero = _mm_setzero_ps();
    __m128 sample = _mm_load_ps(s.sample);
    __m128 over = _mm_load_ps(s.over);
    for (std::size_t g = 0; g < n; g += PEAK_GROUP) {
        const std::size_t end = std::min(n, g + PEAK_GROUP);
        std::size_t i = g;
        for (; i + 4 <= end; i += 4)
            sample = Fold(Magnitude(_mm512_loadu_ps(x + i * LANES)), sample);
        for (; i < end; ++i)
            sample = _mm_max_ps(Magnitude(_mm_loadu_ps(x + i * LANES)), sample);
        if (f.phases == 0) continue;
        if (skip) {
            __m128 reach = zero;
            std::ptrdiff_t j = static_cast<std::ptrdiff_t>(g) - PEAK_HISTORY;
            for (; j + 4 <= static_cast<std::ptrdiff_t>(end); j += 4)
                reach = Fold(Magnitude(_mm512_loadu_ps(x + j * LANES)), reach);
            for (; j < static_cast<std::ptrdiff_t>(end); ++j)
                reach = _mm_max_ps(Magnitude(_mm_loadu_ps(x + j * LANES)), reach);
            const __m128 peak = _mm_max_ps(sample, over);
            const __m128 cannotRise =
                _mm_or_ps(_mm_cmpeq_ps(reach, zero),
                          _mm_and_ps(_mm_cmpge_ps(peak, tiny), _mm_cmple_ps(_mm_mul_ps(reach, bound), peak)));
            if (_mm_movemask_ps(cannotRise) == 0xF) continue;
        }
        __m512 over4 = _mm512_broadcast_f32x4(over);
        for (i = g; i + 4 <= end; i += 4)
            over4 = Points<Four>(x + i * LANES, f, over4);
        over = Fold(over4, over);
        for (; i < end; ++i)
            over = Points<One>(x + i * LANES, f, over);
    }
    _mm_store_ps(s.sample, sample);
    _mm_store_ps(s.over, over);
}

} // namespace orvo::meter

#endif
