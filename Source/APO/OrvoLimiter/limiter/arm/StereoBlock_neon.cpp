// The engine's stereo loop in AArch64 Advanced SIMD: both channels advance together, left in lane 0 and right in
// lane 1 of one two-lane register, so that the two channels' gain recursions overlap instead of each waiting for
// the other. Each lane performs exactly ProcessChannel's operations in ProcessChannel's order, one rounded
// single-precision operation each: no fused multiply-add (the build turns contraction off, and every product
// and sum here is its own intrinsic), and every choice is a compare and a bitwise select written as the scalar
// test is written, since NEON's own min and max treat NaN differently from the scalar comparisons.
#include "../LimiterEngine.h"

#if ORVO_HAVE_NEON
#include <arm_neon.h>

namespace {

float32x2_t Pair(float left, float right)
{
    return vset_lane_f32(right, vdup_n_f32(left), 1);
}

} // namespace

void ProcessStereoBlock_neon(float* const* inputs, float* const* outputs, std::int32_t frameCount,
                             LimiterEngine* engine)
{
    ChannelLimiter* const left = &engine->channelLimiters[0];
    ChannelLimiter* const right = &engine->channelLimiters[1];
    const float32x2_t inputGain = Pair(left->inputGain, right->inputGain);
    const float32x2_t threshold = Pair(left->threshold, right->threshold);
    const float32x2_t attackStep = Pair(left->attackStep, right->attackStep);
    const float32x2_t holdSamples = Pair(left->holdSamples, right->holdSamples);
    const float32x2_t releaseCoeff = Pair(left->releaseCoeff, right->releaseCoeff);
    const float32x2_t invCeiling = Pair(left->invCeiling, right->invCeiling);
    const float32x2_t one = vdup_n_f32(1.0f);
    const float32x2_t zero = vdup_n_f32(0.0f);
    const float32x2_t b0 = vdup_n_f32(SMOOTHING_B0);
    const float32x2_t a1 = vdup_n_f32(SMOOTHING_A1);
    const float32x2_t a2 = vdup_n_f32(SMOOTHING_A2);
    float32x2_t gain = Pair(left->gain, right->gain);
    float32x2_t holdCount = Pair(left->holdCount, right->holdCount);
    float32x2_t y1 = Pair(left->filterState1, right->filterState1);
    float32x2_t y2 = Pair(left->filterState2, right->filterState2);
    float* const ringLeft = left->ring;
    float* const ringRight = right->ring;
    StereoRingPositions at = LoadRingPositions(left, right);

    for (std::int32_t done = 0; done < frameCount;) {
        const std::int32_t m = StretchBeforeWrap(at, frameCount - done);
        float* const writeAtLeft = ringLeft + at.writeLeft;
        float* const writeAtRight = ringRight + at.writeRight;
        const float* const readAtLeft = ringLeft + at.readLeft;
        const float* const readAtRight = ringRight + at.readRight;
        const float* const inLeft = inputs[0] + done;
        const float* const inRight = inputs[1] + done;
        float* const outLeft = outputs[0] + done;
        float* const outRight = outputs[1] + done;

        for (std::int32_t i = 0; i < m; ++i) {
            const float32x2_t x = Pair(inLeft[i], inRight[i]);
            const float32x2_t level = vmul_f32(vmul_f32(vabs_f32(x), gain), inputGain);

            // Attack where the level is not at or below the threshold (NaN included).
            const uint32x2_t attack = vmvn_u32(vcle_f32(level, threshold));
            const float32x2_t r = vsub_f32(one, vsub_f32(level, threshold));
            const float32x2_t attacked = vmul_f32(gain, vbsl_f32(vcgt_f32(r, attackStep), r, attackStep));

            // Hold where the count is not 0: count down (to 0 from 1 or less), gain unchanged.
            const uint32x2_t holding = vmvn_u32(vceq_f32(holdCount, zero));
            const float32x2_t counted = vbsl_f32(vcgt_f32(holdCount, one), vsub_f32(holdCount, one), zero);

            // Release otherwise, held at 0 where it would fall below it.
            const float32x2_t u = vsub_f32(one, gain);
            const float32x2_t released =
                vsub_f32(one, vadd_f32(vmul_f32(vmul_f32(vsub_f32(one, releaseCoeff), u), vmul_f32(invCeiling, level)),
                                       vmul_f32(u, releaseCoeff)));
            const float32x2_t releasedAtLeast0 = vbsl_f32(vclt_f32(released, zero), zero, released);

            gain = vbsl_f32(attack, attacked, vbsl_f32(holding, gain, releasedAtLeast0));
            holdCount = vbsl_f32(attack, holdSamples, vbsl_f32(holding, counted, holdCount));

            writeAtLeft[i] = inLeft[i];
            writeAtRight[i] = inRight[i];
            const float32x2_t delayed = Pair(readAtLeft[i], readAtRight[i]);
            const float32x2_t out = vmul_f32(delayed, vmul_f32(y1, b0));
            const float32x2_t y = vsub_f32(vsub_f32(vmul_f32(gain, inputGain), vmul_f32(y1, a1)), vmul_f32(y2, a2));
            y2 = y1;
            y1 = y;
            outLeft[i] = vget_lane_f32(out, 0);
            outRight[i] = vget_lane_f32(out, 1);
        }

        AdvanceRingPositions(&at, m);
        done += m;
    }

    left->gain = vget_lane_f32(gain, 0);
    right->gain = vget_lane_f32(gain, 1);
    left->holdCount = vget_lane_f32(holdCount, 0);
    right->holdCount = vget_lane_f32(holdCount, 1);
    left->filterState1 = vget_lane_f32(y1, 0);
    right->filterState1 = vget_lane_f32(y1, 1);
    left->filterState2 = vget_lane_f32(y2, 0);
    right->filterState2 = vget_lane_f32(y2, 1);
    StoreRingPositions(at, left, right);
}

#endif
