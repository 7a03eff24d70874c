// AVX2 kernels, compiled with a function attribute and chosen only where the processor reports AVX2: the
// K-weighting of all four lanes in one register of doubles, the interpolator two frames at a time. No fused
// multiply-add: the same roundings as the plain kernels.
#include "meter/Kernels.h"

#if ORVO_METER_AVX2

#include <immintrin.h>

#include <algorithm>

#define ORVO_AVX2 __attribute__((target("avx2")))

namespace orvo::meter {

namespace {

ORVO_AVX2 inline __m256 Magnitude(__m256 v)
{
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

ORVO_AVX2 inline __m128 Magnitude(__m128 v)
{
    return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// The larger of each lane of the two frames in v, and m.
ORVO_AVX2 inline __m128 Fold(__m256 v, __m128 m)
{
    return _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm_max_ps(_mm256_castps256_ps128(v), m));
}

// The operations the interpolator takes, on one frame (128 bits) or two (256).
struct Two {
    using V = __m256;
    static ORVO_AVX2 V Load(const float* p) { return _mm256_loadu_ps(p); }
    static ORVO_AVX2 V Set(float v) { return _mm256_set1_ps(v); }
    static ORVO_AVX2 V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static ORVO_AVX2 V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static ORVO_AVX2 V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static ORVO_AVX2 V Max(V a, V b) { return _mm256_max_ps(a, b); }
    static ORVO_AVX2 V Abs(V a) { return Magnitude(a); }
};
struct One {
    using V = __m128;
    static ORVO_AVX2 V Load(const float* p) { return _mm_loadu_ps(p); }
    static ORVO_AVX2 V Set(float v) { return _mm_set1_ps(v); }
    static ORVO_AVX2 V Add(V a, V b) { return _mm_add_ps(a, b); }
    static ORVO_AVX2 V Sub(V a, V b) { return _mm_sub_ps(a, b); }
    static ORVO_AVX2 V Mul(V a, V b) { return _mm_mul_ps(a, b); }
    static ORVO_AVX2 V Max(V a, V b) { return _mm_max_ps(a, b); }
    static ORVO_AVX2 V Abs(V a) { return Magnitude(a); }
};

// The largest magnitude of the points after the frame(s) at `at`, and over.
template <class O>
ORVO_AVX2 __attribute__((always_inline)) inline typename O::V Points(const float* at, const PeakFilter& f,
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
