// The true-peak kernel of AVX2 and AVX-512 (PeakFrames), and the interpolator's points on one frame (128 bits),
// two (256) or four (512): included by each with ORVO_TARGET, the function attribute of its instruction set,
// defined.
#ifndef ORVO_HOST_METER_X86_PEAK_POINTS_H
#define ORVO_HOST_METER_X86_PEAK_POINTS_H

#include "meter/Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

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
    static constexpr int FRAMES = 4;
    static ORVO_TARGET V Spread(__m128 v) { return _mm512_broadcast_f32x4(v); }
    static ORVO_TARGET __m128 Largest(V v) { return Fold(v, _mm512_castps512_ps128(v)); }
    static ORVO_TARGET V LargestInEvery(V v)
    {
        v = _mm512_max_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm512_max_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    }
    static ORVO_TARGET bool AllCannotRise(V reach, V bound, V peak)
    {
        const __mmask16 cannotRise = _mm512_cmp_ps_mask(reach, _mm512_setzero_ps(), _CMP_EQ_OQ) |
                                     (_mm512_cmp_ps_mask(peak, _mm512_set1_ps(0x1p-100f), _CMP_GE_OQ) &
                                      _mm512_cmp_ps_mask(_mm512_mul_ps(reach, bound), peak, _CMP_LE_OQ));
        return cannotRise == 0xFFFF;
    }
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
    static constexpr int FRAMES = 2;
    static ORVO_TARGET V Spread(__m128 v) { return _mm256_insertf128_ps(_mm256_castps128_ps256(v), v, 1); }
    static ORVO_TARGET __m128 Largest(V v) { return Fold(v, _mm256_castps256_ps128(v)); }
    static ORVO_TARGET V LargestInEvery(V v) { return _mm256_max_ps(v, _mm256_permute2f128_ps(v, v, 1)); }
    static ORVO_TARGET bool AllCannotRise(V reach, V bound, V peak)
    {
        const V cannotRise = _mm256_or_ps(_mm256_cmp_ps(reach, _mm256_setzero_ps(), _CMP_EQ_OQ),
                                          _mm256_and_ps(_mm256_cmp_ps(peak, _mm256_set1_ps(0x1p-100f), _CMP_GE_OQ),
                                                        _mm256_cmp_ps(_mm256_mul_ps(reach, bound), peak, _CMP_LE_OQ)));
        return _mm256_movemask_ps(cannotRise) == 0xFF;
    }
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

// Weigh_c's K-weighting of the four lanes in one register of doubles, a frame a step.
struct Weighting {
    __m256d b0, b1, b2, a1, a2, c1, c2;
    __m256d x1, x2, y1, y2, w1, w2, energy;

    ORVO_TARGET Weighting(const KWeighting& k, const WeightingState& s)
        : b0(_mm256_set1_pd(k.shelf.b0)), b1(_mm256_set1_pd(k.shelf.b1)), b2(_mm256_set1_pd(k.shelf.b2)),
          a1(_mm256_set1_pd(k.shelf.a1)), a2(_mm256_set1_pd(k.shelf.a2)), c1(_mm256_set1_pd(k.highPass.a1)),
          c2(_mm256_set1_pd(k.highPass.a2)), x1(_mm256_load_pd(s.x1)), x2(_mm256_load_pd(s.x2)),
          y1(_mm256_load_pd(s.y1)), y2(_mm256_load_pd(s.y2)), w1(_mm256_load_pd(s.w1)), w2(_mm256_load_pd(s.w2)),
          energy(_mm256_load_pd(s.energy))
    {
    }
    ORVO_TARGET __attribute__((always_inline)) void Step(const float* frame)
    {
        const __m256d in = _mm256_cvtps_pd(_mm_loadu_ps(frame));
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
    ORVO_TARGET void Store(WeightingState& s) const
    {
        _mm256_store_pd(s.x1, x1);
        _mm256_store_pd(s.x2, x2);
        _mm256_store_pd(s.y1, y1);
        _mm256_store_pd(s.y2, y2);
        _mm256_store_pd(s.w1, w1);
        _mm256_store_pd(s.w2, w2);
        _mm256_store_pd(s.energy, energy);
    }
};

ORVO_TARGET __attribute__((always_inline)) inline void WeighFrames(Weighting* weighting, const float* x,
                                                                   std::size_t from, std::size_t to)
{
    if (weighting == nullptr) return;
    for (std::size_t i = from; i < to; ++i)
        weighting->Step(x + i * LANES);
}

// Peak_c's figures with O::FRAMES frames a register, and with a weighting, Weigh_c's too: its steps go between
// the points, whose work fills the time each step waits on the one before. The weighting is latency-bound, the
// points are not. The largest magnitudes stay spread over the register's frames
// until the end; the test for skipping takes each lane's largest (GroupCannotRise on the lanes' maxima is the
// same test on every frame's: reach times bound is monotonic, the peak positive).
template <class O>
ORVO_TARGET __attribute__((always_inline)) inline void PeakFrames(const float* x, std::size_t n, const PeakFilter& f,
                                                                  PeakState& s, bool skip, Weighting* weighting)
{
    using V = typename O::V;
    constexpr auto FRAMES = static_cast<std::size_t>(O::FRAMES);
    const V bound = O::Set(f.bound);
    const V zero = O::Set(0.0f);
    V sample = O::Spread(_mm_load_ps(s.sample));
    V over = O::Spread(_mm_load_ps(s.over));
    // Magnitudes never take a NaN in: maxps keeps its second operand then.
    V before = zero;
    if (skip && f.phases != 0) {
        std::ptrdiff_t j = -PEAK_HISTORY;
        for (; j + O::FRAMES <= 0; j += O::FRAMES)
            before = O::Max(O::Abs(O::Load(x + j * LANES)), before);
        if (j < 0) before = O::Max(O::Abs(O::Load(x - O::FRAMES * LANES)), before);
    }
    for (std::size_t g = 0; g < n; g += PEAK_GROUP) {
        const std::size_t end = std::min(n, g + PEAK_GROUP);
        V group = zero;
        std::size_t i = g;
        for (; i + FRAMES <= end; i += FRAMES)
            group = O::Max(O::Abs(O::Load(x + i * LANES)), group);
        for (; i < end; ++i)
            group = O::Max(O::Spread(Magnitude(_mm_loadu_ps(x + i * LANES))), group);
        sample = O::Max(group, sample);
        if (f.phases == 0) {
            WeighFrames(weighting, x, g, end);
            continue;
        }
        if (skip) {
            const V reach = O::Max(group, before);
            before = group;
            if (O::AllCannotRise(reach, bound, O::LargestInEvery(O::Max(sample, over)))) {
                WeighFrames(weighting, x, g, end);
                continue;
            }
        }
        for (i = g; i + FRAMES <= end; i += FRAMES) {
            over = Points<O>(x + i * LANES, f, over);
            WeighFrames(weighting, x, i, i + FRAMES);
        }
        if (i < end) {
            __m128 tail = _mm_setzero_ps();
            for (; i < end; ++i) {
                tail = Points<One>(x + i * LANES, f, tail);
                WeighFrames(weighting, x, i, i + 1);
            }
            over = O::Max(O::Spread(tail), over);
        }
    }
    _mm_store_ps(s.sample, O::Largest(sample));
    _mm_store_ps(s.over, O::Largest(over));
}

} // namespace

} // namespace orvo::meter

#endif
