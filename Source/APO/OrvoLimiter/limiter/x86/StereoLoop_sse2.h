// The two-channel engine loop in SSE2. ProcessStereoBlock_sse2 runs it on the planar scratch buffers; the
// transport's fused SSE2 path runs the same loop with the output conversion of the host's sample format in place
// of the planar store, the one place where the transport's work happens inside the engine's loop (see
// transport/x86/Transport_sse2.cpp for why).
#ifndef ORVO_STEREO_LOOP_SSE2_H
#define ORVO_STEREO_LOOP_SSE2_H

#include "../LimiterEngine.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

// Within one channel every sample's gain waits for the previous one, so a channel-after-channel loop pays that
// latency twice per frame. Here both channels advance together, left in lane 0 and right in lane 1 of one
// register: each lane performs exactly ProcessChannel's operations in ProcessChannel's order, and the two chains
// overlap. The branches become selects between values computed either way, which costs no mispredictions on
// audio that keeps switching between attack and release.
//
// The loop reads both channels' input from two planar float arrays and hands each frame's output, left in lane 0
// and right in lane 1, to Output::Store<VIA_DOUBLE>(frame, out), in frame order.
namespace stereo_sse2 {

inline __m128 Pair(float left, float right)
{
    return _mm_unpacklo_ps(_mm_set_ss(left), _mm_set_ss(right));
}

inline __m128 Select(__m128 mask, __m128 ifTrue, __m128 ifFalse)
{
    return _mm_or_ps(_mm_and_ps(mask, ifTrue), _mm_andnot_ps(mask, ifFalse));
}

inline float Lane1(__m128 v)
{
    return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
}

// a * b, bit for bit, without a float product of a subnormal operand: that costs tens of cycles on some
// processors (a microcode assist). In double the same operands are normal and their product is exact, so
// rounding it once to float gives the float product, subnormal, infinite or NaN alike.
inline __m128 MultiplyViaDouble(__m128 a, __m128 b)
{
    return _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b)));
}

// Judged by the bits: a float compare would itself be slow on a subnormal.
inline bool IsSubnormal(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return (bits & 0x7FFFFFFFu) - 1u < 0x7FFFFFu;
}

// Arithmetic on subnormal operands is slow on many processors. A subnormal sample (below 2^-126) times a gain
// in 0..1 times the input gain gives a level below inputGain 2^-125, under the threshold, so it never attacks.
// Its release term t = (1 - r) u (level / ceiling) (r the release coefficient, u = 1 - gain in 0..1) is then
// below 2^-55: added to the other term u r it changes nothing when u r is at least 2^-26, and when u r is
// smaller, 1 minus the sum rounds to 1 with or without t. So the gain comes out the same with the level taken
// as 0, for these coefficients (the library's are far inside the bounds).
inline bool SubnormalsCanBeSkipped(const ChannelLimiter& c)
{
    const double inputGain = c.inputGain;
    const double releaseTermScale = (1.0 - static_cast<double>(c.releaseCoeff)) * c.invCeiling * inputGain;
    return static_cast<double>(c.threshold) > inputGain * 0x1p-125 && std::fabs(releaseTermScale) <= 0x1p70;
}

// HOLD false is only used when neither channel can hold (hold time 0 and no hold running): the hold count then
// never leaves 0, and the loop skips the hold test that would always say "no".
template <bool HOLD, typename Output>
void Run(const float* const* in, const Output& out, std::int32_t frameCount, LimiterEngine* engine)
{
    ChannelLimiter* const left = &engine->channelLimiters[0];
    ChannelLimiter* const right = &engine->channelLimiters[1];
    const __m128 inputGain = Pair(left->inputGain, right->inputGain);
    const __m128 threshold = Pair(left->threshold, right->threshold);
    const __m128 attackStep = Pair(left->attackStep, right->attackStep);
    const __m128 holdSamples = Pair(left->holdSamples, right->holdSamples);
    const __m128 releaseCoeff = Pair(left->releaseCoeff, right->releaseCoeff);
    const __m128 invCeiling = Pair(left->invCeiling, right->invCeiling);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128i levelFloor = _mm_set1_epi32(SubnormalsCanBeSkipped(*left) && SubnormalsCanBeSkipped(*right)
                                                  ? 0x007FFFFF // the largest subnormal's bits
                                                  : -1);       // below every magnitude: nothing is skipped
    const __m128 b0 = _mm_set1_ps(SMOOTHING_B0);
    const __m128 a1 = _mm_set1_ps(SMOOTHING_A1);
    const __m128 a2 = _mm_set1_ps(SMOOTHING_A2);
    const __m128 releaseComplement = _mm_sub_ps(one, releaseCoeff);
    __m128 gain = Pair(left->gain, right->gain);
    __m128 holdCount = Pair(left->holdCount, right->holdCount);
    __m128 y1 = Pair(left->filterState1, right->filterState1);
    __m128 y2 = Pair(left->filterState2, right->filterState2);
    float* const ringLeft = left->ring;
    float* const ringRight = right->ring;
    StereoRingPositions at = LoadRingPositions(left, right);

    for (std::int32_t done = 0; done < frameCount;) {
        const std::int32_t m = StretchBeforeWrap(at, frameCount - done);
        float* const writeAtLeft = ringLeft + at.writeLeft;
        float* const writeAtRight = ringRight + at.writeRight;
        const float* const readAtLeft = ringLeft + at.readLeft;
        const float* const readAtRight = ringRight + at.readRight;

        // Both ways of forming the output products give the same bits; where the stretch's first or last
        // delayed sample is subnormal, most likely the rest are too, and the double products are the faster.
        const bool subnormalsAhead = IsSubnormal(readAtLeft[0]) || IsSubnormal(readAtRight[0]) ||
                                     IsSubnormal(readAtLeft[m - 1]) || IsSubnormal(readAtRight[m - 1]);
        const auto runStretch = [&](auto viaDouble) {
            constexpr bool VIA_DOUBLE = decltype(viaDouble)::value;
            for (std::int32_t i = 0; i < m; ++i) {
                const __m128 x = Pair(in[0][done + i], in[1][done + i]);
                // A subnormal sample enters the level as 0 (see SubnormalsCanBeSkipped): the same gain comes out,
                // and the recursion, which waits for every product of the level, never meets a subnormal operand.
                const __m128 magnitudeOfX = _mm_and_ps(x, magnitude);
                const __m128 levelInput = _mm_and_ps(
                    magnitudeOfX, _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_castps_si128(magnitudeOfX), levelFloor)));
                const __m128 level = _mm_mul_ps(_mm_mul_ps(levelInput, gain), inputGain);

                // cmpnle is "not (level <= threshold)", NaN included; max(r, step) is exactly "r > step ? r : step".
                const __m128 attack = _mm_cmpnle_ps(level, threshold);
                const __m128 attacked =
                    _mm_mul_ps(gain, _mm_max_ps(_mm_sub_ps(one, _mm_sub_ps(level, threshold)), attackStep));
                __m128 notReleasing = attack;
                __m128 kept = _mm_and_ps(attack, attacked); // the new gain where the lane does not release, else +0
                if constexpr (HOLD) {
                    const __m128 holding = _mm_cmpneq_ps(holdCount, zero);
                    const __m128 counted = _mm_and_ps(_mm_cmpgt_ps(holdCount, one), _mm_sub_ps(holdCount, one));
                    notReleasing = _mm_or_ps(attack, holding);
                    kept = Select(attack, attacked, _mm_and_ps(holding, gain));
                    holdCount = Select(attack, holdSamples, Select(holding, counted, holdCount));
                } else {
                    holdCount = Select(attack, holdSamples, holdCount);
                }

                // In a lane that does not release, an all-ones (NaN) term turns the release value into NaN. A
                // releasing lane computes its value unchanged; then max(released, kept), which is "released > kept ?
                // released : kept", is the clamp "released < 0 ? 0 : released" there (kept is +0, and a release value
                // is never -0 or NaN: its level is a finite number at or below the threshold and the gain lies in
                // 0..1), and gives kept in every other lane (max gives its second operand when one is NaN). Select
                // and clamp thus cost one operation after the release value, which is what the loop waits for.
                const __m128 u = _mm_sub_ps(one, gain);
                const __m128 releaseTerm = _mm_or_ps(_mm_mul_ps(u, releaseCoeff), notReleasing);
                const __m128 released = _mm_sub_ps(
                    one, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(releaseComplement, u), _mm_mul_ps(invCeiling, level)),
                                    releaseTerm));
                gain = _mm_max_ps(released, kept);

                _mm_store_ss(writeAtLeft + i, x);
                _mm_store_ss(writeAtRight + i, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
                const __m128 delayed = Pair(readAtLeft[i], readAtRight[i]);
                const __m128 factor = _mm_mul_ps(y1, b0);
                const __m128 output = VIA_DOUBLE ? MultiplyViaDouble(delayed, factor) : _mm_mul_ps(delayed, factor);
                const __m128 y =
                    _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(gain, inputGain), _mm_mul_ps(y1, a1)), _mm_mul_ps(y2, a2));
                y2 = y1;
                y1 = y;
                out.template Store<VIA_DOUBLE>(done + i, output);
            }
        };
        if (subnormalsAhead)
            runStretch(std::true_type{});
        else
            runStretch(std::false_type{});

        AdvanceRingPositions(&at, m);
        done += m;
    }

    left->gain = _mm_cvtss_f32(gain);
    right->gain = Lane1(gain);
    left->holdCount = _mm_cvtss_f32(holdCount);
    right->holdCount = Lane1(holdCount);
    left->filterState1 = _mm_cvtss_f32(y1);
    right->filterState1 = Lane1(y1);
    left->filterState2 = _mm_cvtss_f32(y2);
    right->filterState2 = Lane1(y2);
    StoreRingPositions(at, left, right);
}

// Neither channel holds (hold time 0, no hold running): the hold count cannot leave 0 during the call.
inline bool CanSkipHold(const LimiterEngine* engine)
{
    const ChannelLimiter* const left = &engine->channelLimiters[0];
    const ChannelLimiter* const right = &engine->channelLimiters[1];
    return left->holdSamples == 0.0f && right->holdSamples == 0.0f && left->holdCount == 0.0f &&
           right->holdCount == 0.0f;
}

template <typename Output>
void RunStereo(const float* const* in, const Output& out, std::int32_t frameCount, LimiterEngine* engine)
{
    if (CanSkipHold(engine))
        Run<false>(in, out, frameCount, engine);
    else
        Run<true>(in, out, frameCount, engine);
}

} // namespace stereo_sse2

#endif
