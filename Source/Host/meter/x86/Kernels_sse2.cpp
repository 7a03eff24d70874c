// SSE2 kernels: the K-weighting in doubles, two lanes a register; the interpolator in floats, four lanes a
// register. The same operations as the plain kernels, in the same order.
#include "meter/Kernels.h"

#if ORVO_METER_SSE2

#include <emmintrin.h>

#include <algorithm>

namespace orvo::meter {

namespace {

struct Pair {
    __m128d x1, x2, y1, y2, w1, w2, energy;

    void Load(const WeightingState& s, int at)
    {
        x1 = _mm_load_pd(s.x1 + at);
        x2 = _mm_load_pd(s.x2 + at);
        y1 = _mm_load_pd(s.y1 + at);
        y2 = _mm_load_pd(s.y2 + at);
        w1 = _mm_load_pd(s.w1 + at);
        w2 = _mm_load_pd(s.w2 + at);
        energy = _mm_load_pd(s.energy + at);
    }
    void Store(WeightingState& s, int at) const
    {
        _mm_store_pd(s.x1 + at, x1);
        _mm_store_pd(s.x2 + at, x2);
        _mm_store_pd(s.y1 + at, y1);
        _mm_store_pd(s.y2 + at, y2);
        _mm_store_pd(s.w1 + at, w1);
        _mm_store_pd(s.w2 + at, w2);
        _mm_store_pd(s.energy + at, energy);
    }
};

struct Coefficients {
    __m128d b0, b1, b2, a1, a2, c1, c2;
};

inline void Step(Pair& q, __m128d in, const Coefficients& c)
{
    const __m128d y = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(c.b0, in), _mm_mul_pd(c.b1, q.x1)),
                                            _mm_sub_pd(_mm_mul_pd(c.b2, q.x2), _mm_mul_pd(c.a2, q.y2))),
                                 _mm_mul_pd(c.a1, q.y1));
    const __m128d w =
        _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(_mm_add_pd(y, q.y2), _mm_add_pd(q.y1, q.y1)), _mm_mul_pd(c.c2, q.w2)),
                   _mm_mul_pd(c.c1, q.w1));
    q.energy = _mm_add_pd(q.energy, _mm_mul_pd(w, w));
    q.x2 = q.x1;
    q.x1 = in;
    q.y2 = q.y1;
    q.y1 = y;
    q.w2 = q.w1;
    q.w1 = w;
}

inline __m128 Magnitude(__m128 v)
{
    return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// The filter's coefficients, each in every lane.
struct PeakTaps {
    __m128 direct[2][PEAK_TAPS];
    __m128 sum[2][FOLDED_TAPS];
    __m128 diff[2][FOLDED_TAPS];
};

// The largest magnitude of the points after the frame at `at`, and over.
__attribute__((always_inline)) inline __m128 Points(const float* at, const PeakFilter& f, const PeakTaps& t,
                                                    __m128 over)
{
    if (f.phases == 4) {
        __m128 sums[FOLDED_TAPS];
        __m128 diffs[FOLDED_TAPS];
        for (int k = 0; k < FOLDED_TAPS; ++k) {
            const __m128 a = _mm_loadu_ps(at - k * LANES);
            const __m128 b = _mm_loadu_ps(at - (PEAK_TAPS - 1 - k) * LANES);
            sums[k] = _mm_add_ps(a, b);
            diffs[k] = _mm_sub_ps(a, b);
        }
        for (int q = 0; q < 2; ++q) {
            __m128 sumEven = _mm_mul_ps(t.sum[q][0], sums[0]);
            __m128 sumOdd = _mm_mul_ps(t.sum[q][1], sums[1]);
            __m128 diffEven = _mm_mul_ps(t.diff[q][0], diffs[0]);
            __m128 diffOdd = _mm_mul_ps(t.diff[q][1], diffs[1]);
            for (int k = 2; k < FOLDED_TAPS; k += 2) {
                sumEven = _mm_add_ps(sumEven, _mm_mul_ps(t.sum[q][k], sums[k]));
                sumOdd = _mm_add_ps(sumOdd, _mm_mul_ps(t.sum[q][k + 1], sums[k + 1]));
                diffEven = _mm_add_ps(diffEven, _mm_mul_ps(t.diff[q][k], diffs[k]));
                diffOdd = _mm_add_ps(diffOdd, _mm_mul_ps(t.diff[q][k + 1], diffs[k + 1]));
            }
            const __m128 pair =
                _mm_mul_ps(_mm_add_ps(Magnitude(_mm_add_ps(sumEven, sumOdd)), Magnitude(_mm_add_ps(diffEven, diffOdd))),
                           _mm_set1_ps(0.5f));
            over = _mm_max_ps(pair, over);
        }
        return over;
    }
    __m128 window[PEAK_TAPS];
    for (int k = 0; k < PEAK_TAPS; ++k)
        window[k] = _mm_loadu_ps(at - k * LANES);
    for (const __m128* taps : t.direct) {
        __m128 even = _mm_mul_ps(taps[0], window[0]);
        __m128 odd = _mm_mul_ps(taps[1], window[1]);
        for (int k = 2; k < PEAK_TAPS; k += 2) {
            even = _mm_add_ps(even, _mm_mul_ps(taps[k], window[k]));
            odd = _mm_add_ps(odd, _mm_mul_ps(taps[k + 1], window[k + 1]));
        }
        over = _mm_max_ps(Magnitude(_mm_add_ps(even, odd)), over);
    }
    return over;
}

} // namespace

void Weigh_sse2(const float* x, std::size_t n, const KWeighting& k, WeightingState& s)
{
    const Coefficients c{_mm_set1_pd(k.shelf.b0),   _mm_set1_pd(k.shelf.b1), _mm_set1_pd(k.shelf.b2),
                         _mm_set1_pd(k.shelf.a1),   _mm_set1_pd(k.shelf.a2), _mm_set1_pd(k.highPass.a1),
                         _mm_set1_pd(k.highPass.a2)};
    Pair low, high;
    low.Load(s, 0);
    high.Load(s, 2);
    for (std::size_t i = 0; i < n; ++i) {
        const __m128 v = _mm_loadu_ps(x + i * LANES);
        Step(low, _mm_cvtps_pd(v), c);
        Step(high, _mm_cvtps_pd(_mm_movehl_ps(v, v)), c);
    }
    low.Store(s, 0);
    high.Store(s, 2);
}

void Peak_sse2(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip)
{
    PeakTaps t;
    for (int p = 0; p < 2; ++p) {
        for (int k = 0; k < PEAK_TAPS; ++k)
            t.direct[p][k] = _mm_set1_ps(f.taps[p][k]);
        for (int k = 0; k < FOLDED_TAPS; ++k) {
            t.sum[p][k] = _mm_set1_ps(f.fold[p].sum[k]);
            t.diff[p][k] = _mm_set1_ps(f.fold[p].diff[k]);
        }
    }
    const __m128 bound = _mm_set1_ps(f.bound);
    const __m128 tiny = _mm_set1_ps(0x1p-100f);
    const __m128 zero = _mm_setzero_ps();
    __m128 sample = _mm_load_ps(s.sample);
    __m128 over = _mm_load_ps(s.over);
    __m128 before = zero;
    if (skip && f.phases != 0) {
        for (std::ptrdiff_t i = -PEAK_HISTORY; i < 0; ++i)
            before = _mm_max_ps(Magnitude(_mm_loadu_ps(x + i * LANES)), before);
    }
    for (std::size_t g = 0; g < n; g += PEAK_GROUP) {
        const std::size_t end = std::min(n, g + PEAK_GROUP);
        __m128 group = zero;
        for (std::size_t i = g; i < end; ++i)
            group = _mm_max_ps(Magnitude(_mm_loadu_ps(x + i * LANES)), group);
        sample = _mm_max_ps(group, sample);
        if (f.phases == 0) continue;
        if (skip) {
            const __m128 reach = _mm_max_ps(group, before);
            before = group;
            const __m128 peak = _mm_max_ps(sample, over);
            const __m128 cannotRise =
                _mm_or_ps(_mm_cmpeq_ps(reach, zero),
                          _mm_and_ps(_mm_cmpge_ps(peak, tiny), _mm_cmple_ps(_mm_mul_ps(reach, bound), peak)));
            if (_mm_movemask_ps(cannotRise) == 0xF) continue;
        }
        for (std::size_t i = g; i < end; ++i)
            over = Points(x + i * LANES, f, t, over);
    }
    _mm_store_ps(s.sample, sample);
    _mm_store_ps(s.over, over);
}

} // namespace orvo::meter

#endif
