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
    PeakFrames<Two>(x, n, f, s, skip);
}

} // namespace orvo::meter

#endif
