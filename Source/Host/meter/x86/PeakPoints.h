// The interpolator's points on one frame (128 bits), two (256) or four (512), for the AVX2 and AVX-512 kernels:
// included by each with ORVO_TARGET, the function attribute of its instruction set, defined.
#ifndef ORVO_HOST_METER_X86_PEAK_POINTS_H
#define ORVO_HOST_METER_X86_PEAK_POINTS_H

#include "meter/Kernels.h"

#include <immintrin.h>

namespace orvo::meter {

namespace {

ORVO_TARGET inline __m256 Magnitude(__m256 v)
{
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

ORVO_TARGET inline __m128 Magnitude(__m128 v)
{
    return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// The larger of each lane of the two frames in v, and m.
ORVO_TARGET inline __m128 Fold(__m256 v, __m128 m)
{
    return _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm_max_ps(_mm256_castps256_ps128(v), m));
}

#ifdef ORVO_POINTS_512
ORVO_TARGET inline __m512 Magnitude(__m512 v)
{
    return _mm512_abs_ps(v);
}

// The larger of each lane of the four frames in v, and m.
ORVO_TARGET inline __m128 Fold(__m512 v, __m128 m)
{
    const __m128 low = _mm_max_ps(_mm512_extractf32x4_ps(v, 1), _mm_max_ps(_mm512_castps512_ps128(v), m));
    return _mm_max_ps(_mm512_extractf32x4_ps(v, 3), _mm_max_ps(_mm512_extractf32x4_ps(v, 2), low));
}

struct Four {
    using V = __m512;
    static ORVO_TARGET V Load(const float* p) { return _mm512_loadu_ps(p); }
    static ORVO_TARGET V Set(float v) { return _mm512_set1_ps(v); }
    static ORVO_TARGET V Add(V a, V b) { return _mm512_add_ps(a, b); }
    static ORVO_TARGET V Sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static ORVO_TARGET V Mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static ORVO_TARGET V Max(V a, V b) { return _mm512_max_ps(a, b); }
    static ORVO_TARGET V Abs(V a) { return Magnitude(a); }
};
#endif

// The operations the interpolator takes, on one frame (128 bits) or two (256).
struct Two {
    using V = __m256;
    static ORVO_TARGET V Load(const float* p) { return _mm256_loadu_ps(p); }
    static ORVO_TARGET V Set(float v) { return _mm256_set1_ps(v); }
    static ORVO_TARGET V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static ORVO_TARGET V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static ORVO_TARGET V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static ORVO_TARGET V Max(V a, V b) { return _mm256_max_ps(a, b); }
    static ORVO_TARGET V Abs(V a) { return Magnitude(a); }
};
struct One {
    using V = __m128;
    static ORVO_TARGET V Load(const float* p) { return _mm_loadu_ps(p); }
    static ORVO_TARGET V Set(float v) { return _mm_set1_ps(v); }
    static ORVO_TARGET V Add(V a, V b) { return _mm_add_ps(a, b); }
    static ORVO_TARGET V Sub(V a, V b) { return _mm_sub_ps(a, b); }
    static ORVO_TARGET V Mul(V a, V b) { return _mm_mul_ps(a, b); }
    static ORVO_TARGET V Max(V a, V b) { return _mm_max_ps(a, b); }
    static ORVO_TARGET V Abs(V a) { return Magnitude(a); }
};

// The largest magnitude of the points after the frame(s) at `at`, and over.
template <class O>
ORVO_TARGET __attribute__((always_inline)) inline typename O::V Points(const float* at, const PeakFilter& f,
                                                                       typename O::V over)
{
    using V = typename O::V;
    if (f.phases == 4) {
        V sums[FOLDED_TAPS];
        V diffs[FOLDED_TAPS];
        for (int k = 0; k < FOLDED_TAPS; ++k) {
            const V a = O::Load(at - k * LANES);
            const V b = O::Load(at - (PEAK_TAPS - 1 - k) * LANES);
            sums[k] = O::Add(a, b);
            diffs[k] = O::Sub(a, b);
        }
        for (const PeakFilter::Fold& c : f.fold) {
            V sumEven = O::Mul(O::Set(c.sum[0]), sums[0]);
            V sumOdd = O::Mul(O::Set(c.sum[1]), sums[1]);
            V diffEven = O::Mul(O::Set(c.diff[0]), diffs[0]);
            V diffOdd = O::Mul(O::Set(c.diff[1]), diffs[1]);
            for (int k = 2; k < FOLDED_TAPS; k += 2) {
                sumEven = O::Add(sumEven, O::Mul(O::Set(c.sum[k]), sums[k]));
                sumOdd = O::Add(sumOdd, O::Mul(O::Set(c.sum[k + 1]), sums[k + 1]));
                diffEven = O::Add(diffEven, O::Mul(O::Set(c.diff[k]), diffs[k]));
                diffOdd = O::Add(diffOdd, O::Mul(O::Set(c.diff[k + 1]), diffs[k + 1]));
            }
            const V pair =
                O::Mul(O::Add(O::Abs(O::Add(sumEven, sumOdd)), O::Abs(O::Add(diffEven, diffOdd))), O::Set(0.5f));
            over = O::Max(pair, over);
        }
        return over;
    }
    V window[PEAK_TAPS];
    for (int k = 0; k < PEAK_TAPS; ++k)
        window[k] = O::Load(at - k * LANES);
    for (const float* t : f.taps) {
        V even = O::Mul(O::Set(t[0]), window[0]);
        V odd = O::Mul(O::Set(t[1]), window[1]);
        for (int k = 2; k < PEAK_TAPS; k += 2) {
            even = O::Add(even, O::Mul(O::Set(t[k]), window[k]));
            odd = O::Add(odd, O::Mul(O::Set(t[k + 1]), window[k + 1]));
        }
        over = O::Max(O::Abs(O::Add(even, odd)), over);
    }
    return over;
}

} // namespace

} // namespace orvo::meter

#endif
