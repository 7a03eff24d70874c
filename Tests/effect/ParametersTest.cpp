/*
 * Covers SetParam and GetParam: switching the bypass at once or with a fade, the fade time, the
 * limiter reset, and ids or pointers that are refused. Most fade tests set parameters, run
 * single-frame calls through Frames, and let Find pick out the frame where the state switched and
 * the frame where the gain was back at 1. The expected frame numbers follow from the fade time and
 * the 48000 Hz rate. Set passes a plain integer, while SetParam is called directly where the
 * pointer itself matters.
 */
#include "support/EffectHandle.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Frame {
    std::int32_t bypass; // GetParam(PARAM_BYPASS) after the frame
    float gain;          // the crossfade gain the frame was written with
};

// Processes count frames of a constant 1.0 one call per frame, on a float interleaved instance.
std::vector<Frame> Frames(LimiterEffect* effect, int count)
{
    // One frame per call is what makes the gain visible: after a longer call fadeGain would hold
    // only the value of its last frame.
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) {
        float in[2] = {1.0f, 1.0f};
        float out[2];
        EXPECT_EQ(Process(in, out, effect, 1), RESULT_OK);
        frames.push_back({GetParam(effect, PARAM_BYPASS), effect->fadeGain});
    }
    return frames;
}

// 1-based frame on which the bypass state first reads `state`, and on which the gain is back at 1.
struct Landmarks {
    // 0 means the event was not found, which is why frames are counted from 1.
    int switched = 0, restored = 0;
};

Landmarks Find(const std::vector<Frame>& frames, std::int32_t state)
{
    Landmarks l;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // If the frames already start in the wanted state, this gives 1.
        if (l.switched == 0 && frames[i].bypass == state) l.switched = static_cast<int>(i) + 1;
        // A gain of 1 counts only right after a frame below 1, so the frames before the dip are
        // not taken for its end.
        if (l.restored == 0 && frames[i].gain == 1.0f && i > 0 && frames[i - 1].gain < 1.0f)
            l.restored = static_cast<int>(i) + 1;
    }
    return l;
}

// Copies the record's own bytes, pointers included, but not the scratch buffers they lead to.
std::vector<unsigned char> Snapshot(const LimiterEffect* effect)
{
    std::vector<unsigned char> bytes(sizeof(LimiterEffect));
    std::memcpy(bytes.data(), effect, sizeof(LimiterEffect));
    return bytes;
}

} // namespace

TEST(Parameters, FreshInstanceReadsLimitingAnd200Ms)
{
    EffectHandle effect = MakeEffect(16, 0, 44100);
    EXPECT_EQ(GetParam(effect.get(), PARAM_BYPASS), 0);
    EXPECT_EQ(GetParam(effect.get(), PARAM_FADE_TIME_MS), 200);
}

TEST(Parameters, ImmediateSwitchUsesOnlyBitZero)
{
    // Bit 1 has no effect: 2 switches off and 3 switches on. The two wide values set almost all
    // other bits but leave bit 16 clear, and neither starts a fade.
    const struct {
        std::int32_t from, value, to;
    } cases[] = {
        {0, 1, 1}, {1, 2, 0}, {1, 0, 0}, {0, 3, 1}, {0, static_cast<std::int32_t>(0xFFFEFFFFu), 1}, {1, 0x7FFEFFFE, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << test.value);
        EffectHandle effect = MakeEffect(32, 1, 48000);
        // Both fields are set so that the start is a settled state, with no switch outstanding.
        effect->bypassState = test.from;
        effect->pendingBypass = test.from;
        EXPECT_EQ(Set(effect.get(), PARAM_BYPASS, test.value), RESULT_OK);
        EXPECT_EQ(GetParam(effect.get(), PARAM_BYPASS), test.to);
        EXPECT_EQ(effect->pendingBypass, test.to);
        EXPECT_EQ(Bits(effect->fadeRate), 0u);
        EXPECT_EQ(Bits(effect->fadeGain), Bits(1.0f));
    }
}

TEST(Parameters, ImmediateBypassPassesTheNextCallThrough)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, 1), RESULT_OK);
    // Values far above full scale would not survive limiting. They must come out bit for bit in
    // the same call, so an immediate bypass adds no delay either.
    const float in[4] = {3.0f, -7.5f, 0.25f, 1e30f};
    float out[4];
    ASSERT_EQ(Process(in, out, effect.get(), 2), RESULT_OK);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Bits(out[i]), Bits(in[i])) << i;
}

TEST(Parameters, FadedSwitchTimingFollowsTheFadeTime)
{
    // The rate is -2 divided by the fade time in seconds, since half of the time goes down and
    // half up. For 50 ms that is -40 per second, or 1/1200 per frame: 1200 frames bring the gain
    // to about 0, frame 1201 switches, and 2402 is back at 1.
    const struct {
        std::int32_t fadeMs;
        std::int32_t value;
        float rate;
        int switched, restored;
    } cases[] = {
        {200, BYPASS_ON | BYPASS_FADE, -10.0f, 4801, 9602},
        {50, BYPASS_ON | BYPASS_FADE, -40.0f, 1201, 2402},
        {500, BYPASS_ON | BYPASS_FADE, -4.0f, 12001, 24002},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.fadeMs);
        EffectHandle effect = MakeEffect(32, 1, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, test.fadeMs), RESULT_OK);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, test.value), RESULT_OK);
        EXPECT_EQ(Bits(effect->fadeRate), Bits(test.rate));
        // A faded switch reads as the old state until the gain reaches the bottom.
        EXPECT_EQ(GetParam(effect.get(), PARAM_BYPASS), 0);
        const std::vector<Frame> frames = Frames(effect.get(), test.restored + 10);
        const Landmarks l = Find(frames, 1);
        EXPECT_EQ(l.switched, test.switched);
        EXPECT_EQ(Bits(frames[test.switched - 1].gain), 0u);
        EXPECT_EQ(l.restored, test.restored);
        EXPECT_EQ(Bits(effect->fadeRate), 0u);
    }
}

TEST(Parameters, FadeWithoutOnBitDipsAndStaysLimiting)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE), RESULT_OK);
    // Enough frames for the whole dip, which ends on frame 9602. The state applied at its bottom
    // is limiting again.
    const std::vector<Frame> frames = Frames(effect.get(), 9700);
    for (const Frame& f : frames)
        ASSERT_EQ(f.bypass, 0);
    // Index 4800 is frame 4801, the bottom.
    EXPECT_EQ(Bits(frames[4800].gain), 0u);
    // Only restored is used. State 1 never occurs here, so switched stays 0.
    EXPECT_EQ(Find(frames, 1).restored, 9602);
}

TEST(Parameters, ZeroAndNegativeFadeTimes)
{
    {
        SCOPED_TRACE("0 ms: two frames");
        EffectHandle effect = MakeEffect(32, 1, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, 0), RESULT_OK);
        EXPECT_EQ(GetParam(effect.get(), PARAM_FADE_TIME_MS), 0);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
        const std::vector<Frame> frames = Frames(effect.get(), 3);
        // The first frame falls past the bottom, so it is written with gain 0 and already
        // switches. The second rises past 1 and ends the fade.
        EXPECT_EQ(frames[0].bypass, 1);
        EXPECT_EQ(Bits(frames[0].gain), 0u);
        EXPECT_EQ(Bits(frames[1].gain), Bits(1.0f));
        EXPECT_EQ(Bits(effect->fadeRate), 0u);
    }
    {
        SCOPED_TRACE("negative: ends at once without switching");
        EffectHandle effect = MakeEffect(32, 1, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, -100), RESULT_OK);
        EXPECT_EQ(GetParam(effect.get(), PARAM_FADE_TIME_MS), -100);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
        // -2 / -0.1 s gives +20 per second. The gain is already 1, so the first frame goes above
        // it and the fade ends there. The bottom is never reached, and the requested bypass stays
        // pending.
        EXPECT_GT(effect->fadeRate, 0.0f);
        const std::vector<Frame> frames = Frames(effect.get(), 2);
        EXPECT_EQ(frames[0].bypass, 0);
        EXPECT_EQ(Bits(frames[0].gain), Bits(1.0f));
        EXPECT_EQ(Bits(effect->fadeRate), 0u);
        EXPECT_EQ(effect->pendingBypass, 1);
    }
}

TEST(Parameters, SwitchesDuringAFade)
{
    {
        SCOPED_TRACE("a second faded switch during the fade-in turns the gain down from where it is");
        EffectHandle effect = MakeEffect(32, 1, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
        // About 1199 frames up from the bottom at 1/4800 each leave the gain near 0.25.
        Frames(effect.get(), 6000); // bottom at 4801, now rising
        ASSERT_EQ(GetParam(effect.get(), PARAM_BYPASS), 1);
        const float risen = effect->fadeGain;
        ASSERT_GT(risen, 0.0f);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE), RESULT_OK);
        // The new switch turns only the direction. A gain that jumped back to 1 here would be
        // heard as a click.
        EXPECT_EQ(Bits(effect->fadeGain), Bits(risen));
        const std::vector<Frame> frames = Frames(effect.get(), 2000);
        EXPECT_LT(frames[0].gain, risen);
        const Landmarks l = Find(frames, 0);
        // At 1/4800 per frame from the risen gain, not from 1 (which would take 4801 frames).
        EXPECT_NEAR(l.switched, risen * 4800.0f, 2.0f);
        EXPECT_EQ(Bits(frames[l.switched - 1].gain), 0u);
    }
    for (std::int32_t now : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "immediate " << now << " during a fade into bypass");
        EffectHandle effect = MakeEffect(32, 1, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
        Frames(effect.get(), 1000);
        // An immediate switch sets both the current and the pending state but does not stop the
        // ramp. With 0 the bypass that the fade was heading for is cancelled, and with 1 it takes
        // effect now, while the gain is still near 0.79.
        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, now), RESULT_OK);
        EXPECT_EQ(GetParam(effect.get(), PARAM_BYPASS), now);
        EXPECT_LT(effect->fadeRate, 0.0f);
        // The fade goes on and applies the state just set at its bottom (frame 4801 of the fade).
        const std::vector<Frame> frames = Frames(effect.get(), 9000);
        for (const Frame& f : frames)
            ASSERT_EQ(f.bypass, now);
        // 1000 frames have gone by already, so index 3800 is frame 4801 of the fade.
        EXPECT_EQ(Bits(frames[3800].gain), 0u);
        EXPECT_EQ(Find(frames, now).restored, 9602 - 1000);
    }
}

TEST(Parameters, ResetLimiterLeavesTheFadeRunning)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
    Frames(effect.get(), 100);
    const float gain = effect->fadeGain, rate = effect->fadeRate;
    // A non-default setting is planted to prove that the reset ran, since the fade checks alone
    // would also pass if it did nothing.
    effect->settings.inputGainDb = 9.0f; // the reset restores the defaults
    EXPECT_EQ(SetParam(effect.get(), PARAM_RESET_LIMITER, nullptr), RESULT_OK);
    EXPECT_EQ(Bits(effect->fadeGain), Bits(gain));
    EXPECT_EQ(Bits(effect->fadeRate), Bits(rate));
    EXPECT_EQ(effect->pendingBypass, 1);
    EXPECT_EQ(Bits(effect->settings.inputGainDb), Bits(4.0f));
    EXPECT_EQ(Bits(effect->engine.channelLimiters[0].gain), Bits(1.0f));
    // The bottom comes on frame 4801 counted from the switch, 100 of which were played before the
    // reset.
    EXPECT_EQ(Find(Frames(effect.get(), 4800), 1).switched, 4801 - 100);
}

TEST(Parameters, FadeTimeIsHeldInSecondsAndReadBackTruncated)
{
    // 251 ms is held as a float near 0.251 s, which comes back just under 251 and is cut to 250.
    // 2147483584 and INT32_MAX both round to 2147483648 as floats, beyond the int32 range, so the
    // read is held at INT32_MAX.
    const struct {
        std::int32_t set, read;
    } cases[] = {
        {1, 1},
        {2, 2},
        {200, 200},
        {1000, 1000},
        {251, 250},
        {253, 252},
        {502, 501},
        {0, 0},
        {-1, -1},
        {2147483584, INT32_MAX},
        {INT32_MAX, INT32_MAX},
        {INT32_MIN, INT32_MIN},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.set);
        EffectHandle effect = MakeEffect(24, 1, 48000);
        ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, test.set), RESULT_OK);
        EXPECT_EQ(GetParam(effect.get(), PARAM_FADE_TIME_MS), test.read);
    }
}

TEST(Parameters, NewFadeTimeAppliesFromTheNextSwitch)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
    ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, 50), RESULT_OK);
    // The rate is worked out when the switch is set, so the running fade stays at -10 per second.
    // At 50 ms it would be -40, with the bottom on frame 1201 and not 4801.
    EXPECT_EQ(Bits(effect->fadeRate), Bits(-10.0f));
    EXPECT_EQ(Find(Frames(effect.get(), 4801), 1).switched, 4801);
}

TEST(Parameters, UnknownIdsAndNullPointersChangeNothing)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE), RESULT_OK); // something in flight to disturb
    const auto before = Snapshot(effect.get());
    // The list includes direct neighbours of valid ids, which a range check in place of exact
    // matches would let through.
    const std::uint32_t unknown[] = {0u, 1u, PARAM_BYPASS + 1u, PARAM_FADE_TIME_MS - 1u, 0x10706u, 0xFFFFFFFFu};
    for (std::uint32_t id : unknown) {
        SCOPED_TRACE(id);
        // A null value shows the pointer is not read: reading it would crash, refusing it would give 1.
        EXPECT_EQ(SetParam(effect.get(), id, nullptr), RESULT_UNKNOWN_PARAM);
        EXPECT_EQ(GetParam(effect.get(), id), 2);
    }
    // The reset can be set but not read, so GetParam answers as it does for an unknown id.
    EXPECT_EQ(GetParam(effect.get(), PARAM_RESET_LIMITER), 2);
    EXPECT_EQ(SetParam(effect.get(), PARAM_BYPASS, nullptr), RESULT_NULL_POINTER);
    EXPECT_EQ(SetParam(effect.get(), PARAM_FADE_TIME_MS, nullptr), RESULT_NULL_POINTER);
    // Compared after all the refused calls together, so a change made by one of them, even to the
    // running fade, would show here.
    EXPECT_EQ(Snapshot(effect.get()), before);

    const std::int32_t one = 1;
    EXPECT_EQ(SetParam(nullptr, PARAM_BYPASS, &one), RESULT_NULL_POINTER);
    EXPECT_EQ(SetParam(nullptr, PARAM_FADE_TIME_MS, &one), RESULT_NULL_POINTER);
    EXPECT_EQ(SetParam(nullptr, PARAM_RESET_LIMITER, nullptr), RESULT_NULL_POINTER);
    // The instance is checked before the id: an unknown id on a null instance reports the null
    // pointer, not the unknown parameter.
    EXPECT_EQ(SetParam(nullptr, 0u, nullptr), RESULT_NULL_POINTER);
    EXPECT_EQ(GetParam(nullptr, PARAM_BYPASS), 2);
    EXPECT_EQ(GetParam(nullptr, PARAM_FADE_TIME_MS), 2);
}
