// AVX2 kernels, compiled with a function attribute and chosen only where the processor reports AVX2: the
// K-weighting of all four lanes in one register of doubles, the interpolator two frames at a time. No fused
// multiply-add: the same roundings as the plain kernels.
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
    const __m256d b0 = _mm256_set1_pd(k.shelf.b0), b1 = _mm256_set1_pd(k.shelf.b1), b2 = _mm256_set1_pd(k.shelf.b2);
    const __m256d a1 = _mm256_set1_pd(k.shelf.a1), a2 = _mm256_set1_pd(k.shelf.a2);
    const __m256d c1 = _mm256_set1_pd(k.highPass.a1), c2 = _mm256_set1_pd(k.highPass.a2);
    __m256d x1 = _mm256_load_pd(s.x1), x2 = _mm256_load_pd(s.x2), y1 = _mm256_load_pd(s.y1);
    __m256d y2 = _mm256_load_pd(s.y2), w1 = _mm256_load_pd(s.w1), w2 = _mm256_load_pd(s.w2);
    __m256d energy = _mm256_load_pd(s.energy);
    for (std::size_t i = 0; i < n; ++i) {
        const __m256d in = _mm256_cvtps_pd(_mm_loadu_ps(x + i * LANES));
        const __m256d y = _mm256_sub_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0, in), _mm256_mul_pd(b1, x1)),
                                                      _mm256_sub_pd(_mm256_mul_pd(b2, x2), _mm256_mul_pd(a2, y2))),
                                        _mm256_mul_pd(a1, y1));
        const __m256d w = _mm256_sub_pd(
            _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(y, y2), _mm256_add_pd(y1, y1)), _mm256_mul_pd(c2, w2)),
            _mm256_mul_pd(c1, w1));
        energy = _mm256_add_pd(energy, _mm256_mul_pd(w, w));
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        w2 = w1;
        w1 = w;
    }
    _mm256_store_pd(s.x1, x1);
    _mm256_store_pd(s.x2, x2);
    _mm256_store_pd(s.y1, y1);
    _mm256_store_pd(s.y2, y2);
    _mm256_store_pd(s.w1, w1);
    _mm256_store_pd(s.w2, w2);
    _mm256_store_pd(s.energy, energy);
}

ORVO_AVX2 void Peak_avx2(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip)
{
    const __m128 bound = _mm_set1_ps(f.bound);
    const __m128 tiny = _mm_set1_ps(0x1p-100f);
    const __m128 zero = _mm_setzero_ps();
    __m128 sample = _mm_load_ps(s.sample);
    __m128 over = _mm_load_ps(s.over);
    for (std::size_t g = 0; g < n; g += PEAK_GROUP) {
        const std::size_t end = std::min(n, g + PEAK_GROUP);
        std::size_t i = g;
        for (; i + 2 <= end; i += 2)
            sample = Fold(Magnitude(_mm256_loadu_ps(x + i * LANES)), sample);
        if (i < end) sample = _mm_max_ps(Magnitude(_mm_loadu_ps(x + i * LANES)), sample);
        if (f.phases == 0) continue;
        if (skip) {
            __m128 reach = zero;
            std::ptrdiff_t j = static_cast<std::ptrdiff_t>(g) - PEAK_HISTORY;
            for (; j + 2 <= static_cast<std::ptrdiff_t>(end); j += 2)
                reach = Fold(Magnitude(_mm256_loadu_ps(x + j * LANES)), reach);
            if (j < static_cast<std::ptrdiff_t>(end)) reach = _mm_max_ps(Magnitude(_mm_loadu_ps(x + j * LANES)), reach);
            const __m128 peak = _mm_max_ps(sample, over);
            const __m128 cannotRise =
                _mm_or_ps(_mm_cmpeq_ps(reach, zero),
                          _mm_and_ps(_mm_cmpge_ps(peak, tiny), _mm_cmple_ps(_mm_mul_ps(reach, bound), peak)));
            if (_mm_movemask_ps(cannotRise) == 0xF) continue;
        }
        __m256 over2 = _mm256_insertf128_ps(_mm256_castps128_ps256(over), over, 1);
        for (i = g; i + 2 <= end; i += 2)
            over2 = Points<Two>(x + i * LANES, f, over2);
        over = Fold(over2, over);
        if (i < end) over = Points<One>(x + i * LANES, f, over);
    }
    _mm_store_ps(s.sample, sample);
    _mm_store_ps(s.over, over);
}

} // namespace orvo::meter

#endif
