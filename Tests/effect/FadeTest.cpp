/*
 * Drives StepFade directly, one step at a time, through the ramp of a faded bypass switch: the
 * gain falls, the pending state is applied at the bottom, the rate turns positive and the ramp
 * ends at 1. Steps records what each call leaves in the caller's outputs and in the effect. Some
 * tests start the ramp with Set and so get the timing that real parameters give. Others write the
 * rate, gain and engine sample rate straight into the effect, so that each step is an exact binary
 * fraction.
 */
#include "support/EffectHandle.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

struct Step {
    float gain;
    std::uint32_t scaled;
    std::int32_t bypassState;
    float fadeRate;
};

// Runs StepFade count times with the caller's outputs preset as the sample paths preset them.
std::vector<Step> Steps(LimiterEffect* effect, int count, std::uint32_t fullScale = 1)
{
    std::vector<Step> steps;
    // An idle step writes neither output, so what gets recorded then is these presets or the
    // values of the last running step.
    float gain = effect->fadeGain;
    std::uint32_t scaled = fullScale;
    for (int i = 0; i < count; ++i) {
        StepFade(effect, &gain, &scaled, fullScale);
        steps.push_back({gain, scaled, effect->bypassState, effect->fadeRate});
    }
    return steps;
}

} // namespace

TEST(StepFade, IdleRampWritesAndChangesNothing)
{
    // -0.0f compares equal to zero, so it has to count as idle too although its bits differ.
    for (float idleRate : {0.0f, -0.0f}) {
        SCOPED_TRACE(idleRate);
        EffectHandle effect = MakeEffect(32, 1, 48000);
        effect->fadeRate = idleRate;
        effect->fadeGain = 0.5f; // not a state the ramp leaves, so a stray write would show
        std::vector<unsigned char> before(sizeof(LimiterEffect));
        std::memcpy(before.data(), effect.get(), sizeof(LimiterEffect));
        float gain = 0.25f;
        std::uint32_t scaled = 12345;
        StepFade(effect.get(), &gain, &scaled, 32767);
        EXPECT_EQ(Bits(gain), Bits(0.25f));
        EXPECT_EQ(scaled, 12345u);
        EXPECT_EQ(std::memcmp(before.data(), effect.get(), sizeof(LimiterEffect)), 0);
    }
}

TEST(StepFade, FadedSwitchReachesBottomAndTopOnTheExpectedStep)
{
    // The default 200 ms fade starts at -10 per second, so at 48000 Hz a step is 1/4800. The
    // bottom needs a gain below 0, which takes step 4801, and the way up is as long: 9602. At 8000
    // Hz the accumulated rounding already takes the gain below 0 on step 800.
    const struct {
        std::uint32_t rate;
        int bottom, top; // 1-based steps after the switch
    } cases[] = {{48000, 4801, 9602}, {44100, 4411, 8822}, {8000, 800, 1600}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rate);
        EffectHandle effect = MakeEffect(32, 1, test.rate);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
        // The one step past the top shows that a finished ramp leaves the gain at 1.
        const std::vector<Step> steps = Steps(effect.get(), test.top + 1);
        for (int i = 0; i < test.bottom - 1; ++i) {
            ASSERT_EQ(steps[i].bypassState, 0) << i;
            ASSERT_GT(steps[i].gain, 0.0f) << i;
            ASSERT_LT(steps[i].fadeRate, 0.0f) << i;
        }
        const Step& bottom = steps[test.bottom - 1];
        EXPECT_EQ(Bits(bottom.gain), 0u);
        EXPECT_EQ(bottom.bypassState, 1);
        EXPECT_GT(bottom.fadeRate, 0.0f);
        for (int i = test.bottom; i < test.top - 1; ++i)
            ASSERT_LT(steps[i].gain, 1.0f) << i;
        const Step& top = steps[test.top - 1];
        EXPECT_EQ(Bits(top.gain), Bits(1.0f));
        EXPECT_EQ(Bits(top.fadeRate), 0u);
        EXPECT_EQ(Bits(steps[test.top].gain), Bits(1.0f));
    }
}

TEST(StepFade, GainsLandingExactlyOnZeroOrOneWaitForTheNextStep)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    effect->engine.sampleRate = 4.0f; // steps of exactly 0.25
    effect->fadeRate = -1.0f;
    effect->pendingBypass = 1;
    const std::vector<Step> steps = Steps(effect.get(), 11);
    // Step 4 lands on 0 and changes nothing else. Step 5 would reach -0.25, so the gain is held at
    // 0, the state switches and the rate turns. Step 9 lands on 1 still running, and step 10,
    // which would reach 1.25, ends the ramp.
    const float gains[] = {0.75f, 0.5f, 0.25f, 0.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f};
    const std::int32_t states[] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
    const bool running[] = {true, true, true, true, true, true, true, true, true, false, false};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(Bits(steps[i].gain), Bits(gains[i])) << i;
        EXPECT_EQ(steps[i].bypassState, states[i]) << i;
        EXPECT_EQ(steps[i].fadeRate != 0.0f, running[i]) << i;
    }
}

TEST(StepFade, DegenerateRatesFinishAtOnce)
{
    // With a zero fade time or sample rate one step spans more than the whole range: step 1 hits
    // the bottom and switches, step 2 hits the top. -10 ms gives a positive rate, so step 1 goes
    // above 1 and ends the ramp before any switch.
    const struct {
        const char* name;
        std::int32_t fadeMs;
        std::uint32_t rate;
        int steps;             // steps until the ramp has ended
        std::int32_t switched; // bypass state at the end
    } cases[] = {
        {"fade time 0", 0, 48000, 2, 1},
        {"sample rate 0", 200, 0, 2, 1},
        {"negative fade time", -10, 48000, 1, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EffectHandle effect = MakeEffect(32, 1, test.rate);
        ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, test.fadeMs), RESULT_OK);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
        const std::vector<Step> steps = Steps(effect.get(), test.steps);
        if (test.steps == 2) {
            EXPECT_EQ(Bits(steps[0].gain), 0u);
            EXPECT_EQ(steps[0].bypassState, 1);
            EXPECT_GT(steps[0].fadeRate, 0.0f);
        }
        EXPECT_EQ(Bits(steps.back().gain), Bits(1.0f));
        EXPECT_EQ(Bits(steps.back().fadeRate), 0u);
        EXPECT_EQ(steps.back().bypassState, test.switched);
        // Applying the pending state does not clear it, and a ramp that never reached the bottom
        // leaves it unapplied.
        EXPECT_EQ(effect->pendingBypass, 1);
    }
}

TEST(StepFade, ScaledFullScaleIsTheTruncatedProduct)
{
    // 32767 * 0.5 is 16383.5 and gives 16383. 2147483648 at gain 1 lies above the int32 range, so
    // the product has to be converted as unsigned. In the last case 0.5 - 1 is held at 0 before
    // scaling.
    const struct {
        std::uint32_t fullScale;
        float fadeRate, gainBefore; // at a rate of 4 Hz each step moves the gain by fadeRate / 4
        float gain;
        std::uint32_t scaled;
    } cases[] = {
        {32767u, -1.0f, 0.75f, 0.5f, 16383u},
        {32767u, 1.0f, 0.75f, 1.0f, 32767u},
        {2147483648u, 1.0f, 0.75f, 1.0f, 2147483648u},
        {2147483648u, 1.0f, 0.5f, 0.75f, 1610612736u},
        {1u, -1.0f, 0.75f, 0.5f, 0u},
        {32767u, -4.0f, 0.5f, 0.0f, 0u},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.fullScale << " at gain " << test.gain);
        EffectHandle effect = MakeEffect(32, 1, 48000);
        effect->engine.sampleRate = 4.0f;
        effect->fadeRate = test.fadeRate;
        effect->fadeGain = test.gainBefore;
        // No case expects -1 or 7, so an output left unwritten would fail.
        float gain = -1.0f;
        std::uint32_t scaled = 7;
        StepFade(effect.get(), &gain, &scaled, test.fullScale);
        EXPECT_EQ(Bits(gain), Bits(test.gain));
        EXPECT_EQ(scaled, test.scaled);
    }
}
