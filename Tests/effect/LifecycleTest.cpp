/*
 * Checks how an instance is created, reset in place and freed. ExpectFreshState spells out the
 * state that InitEffect and ReinitEffect must both leave, field by field. Play checks the same
 * thing from outside: it runs a seeded program through an instance, so two instances in the same
 * state must return identical bytes. Since the limiter carries state from call to call, those
 * comparisons use the same format, seed and length on both sides.
 */
#include "support/DefaultTuning.h"
#include "support/EffectHandle.h"
#include "support/HostBuffer.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// engineRate is separate from the record's own sample rate because the engine holds it as a float,
// which cannot represent every 32-bit rate.
void ExpectFreshState(const LimiterEffect* effect, float engineRate)
{
    EXPECT_EQ(effect->bypassState, 0);
    EXPECT_EQ(effect->pendingBypass, 0);
    EXPECT_EQ(Bits(effect->fadeRate), 0u);
    EXPECT_EQ(Bits(effect->fadeGain), Bits(1.0f));
    EXPECT_EQ(Bits(effect->fadeTime), Bits(0.2f));
    EXPECT_EQ(Bits(effect->engine.sampleRate), Bits(engineRate));
    // The settings exist twice, in the effect and in its engine, and a reset has to restore both
    // copies.
    const LimiterSettings defaults = DEFAULT_TUNING;
    EXPECT_EQ(std::memcmp(&effect->settings, &defaults, sizeof(defaults)), 0);
    EXPECT_EQ(std::memcmp(&effect->engine.settings, &defaults, sizeof(defaults)), 0);
    for (const ChannelLimiter& c : effect->engine.channelLimiters) {
        // The write position starts 131 slots ahead of the read position, over a ring of zeros, so
        // what is read first is silence and not old audio.
        EXPECT_EQ(c.writePos, 131);
        EXPECT_EQ(c.readPos, 0);
        EXPECT_EQ(Bits(c.gain), Bits(1.0f));
        EXPECT_EQ(Bits(c.filterState1), 0u);
        for (float slot : c.ring)
            ASSERT_EQ(Bits(slot), 0u);
    }
}

// Runs a loud program through the instance in the given format; returns every output byte.
std::vector<std::uint8_t> Play(LimiterEffect* effect, std::uint8_t bits, bool interleaved, std::size_t frames,
                               std::uint32_t seed)
{
    // Input and output are separate buffers, and the two channels get different programs, so
    // swapped or mixed channels would change the bytes. The last call takes what is left: 700
    // frames go as 512 and 188.
    HostBuffer in(bits / 8, 2, interleaved, frames), out(bits / 8, 2, interleaved, frames);
    in.Fill(Program(frames, seed), Program(frames, seed + 1));
    for (std::size_t done = 0; done < frames; done += 512)
        EXPECT_EQ(Process(in.At(done), out.At(done), effect,
                          static_cast<std::uint32_t>(std::min<std::size_t>(512, frames - done))),
                  RESULT_OK);
    return out.Bytes();
}

} // namespace

TEST(Lifecycle, InitEffectAcceptsOnlyStereo16_24AndFloat)
{
    // The neighbours matter here: 20 and 33 bits are refused as well as 8, and a valid sample size
    // does not make up for a channel count other than 2.
    const struct {
        std::uint8_t bits, channels;
        bool accepted;
    } cases[] = {
        {16, 2, true},  {24, 2, true},   {32, 2, true},  {8, 2, false},  {20, 2, false}, {0, 2, false},
        {33, 2, false}, {255, 2, false}, {16, 1, false}, {24, 6, false}, {32, 0, false}, {16, 3, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << int{test.bits} << " bits, " << int{test.channels} << " channels");
        EffectHandle effect(InitEffect(test.bits, test.channels, 1, 48000));
        EXPECT_EQ(effect != nullptr, test.accepted);
    }
}

TEST(Lifecycle, InitEffectStoresTheFormatAndStartsLimiting)
{
    // The interleaved byte is kept as given, not reduced to 0 or 1. A rate of 0 is accepted. The
    // record keeps the exact integer while the engine's float rounds: 4294967295 becomes
    // 4294967296, and 16777217 becomes 16777216.
    const struct {
        std::uint8_t bits, interleaved;
        std::uint32_t rate;
        float engineRate;
    } cases[] = {
        {16, 0, 48000, 48000.0f},
        {24, 1, 44100, 44100.0f},
        {32, 0xA5, 0, 0.0f},
        {32, 255, 4294967295u, 4294967296.0f},
        {16, 2, 16777217u, 16777216.0f},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << int{test.bits} << " bits at " << test.rate);
        EffectHandle effect(InitEffect(test.bits, 2, test.interleaved, test.rate));
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(effect->sampleBits, test.bits);
        EXPECT_EQ(effect->channelCount, 2);
        EXPECT_EQ(effect->interleaved, test.interleaved);
        EXPECT_EQ(effect->sampleRate, test.rate);
        ExpectFreshState(effect.get(), test.engineRate);
        EXPECT_EQ(GetParam(effect.get(), PARAM_BYPASS), 0);
        EXPECT_EQ(GetParam(effect.get(), PARAM_FADE_TIME_MS), 200);
    }
}

TEST(Lifecycle, ReinitEffectStoresAnythingAndResetsInPlace)
{
    EffectHandle effect = MakeEffect(32, 1, 48000);
    float** const scratchIn = effect->scratchIn;
    float** const scratchOut = effect->scratchOut;
    // Copied by value before the reset, so that a buffer replaced inside an unchanged pointer
    // array would still show.
    const float* const buffers[4] = {scratchIn[0], scratchIn[1], scratchOut[0], scratchOut[1]};
    ASSERT_EQ(Set(effect.get(), PARAM_FADE_TIME_MS, 50), RESULT_OK);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON), RESULT_OK);
    ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_FADE), RESULT_OK); // and a fade running
    // At 50 ms the gain falls by 1/1200 per frame, so 700 frames leave it near 0.42, with the
    // bypass still on and the fade unfinished.
    Play(effect.get(), 32, true, 700, 3);
    ASSERT_NE(effect->fadeGain, 1.0f);

    // ReinitEffect has no format check: it stores 20 bits and 6 channels, both of which InitEffect
    // refuses. It also puts the fade time back to 200 ms.
    ReinitEffect(effect.get(), 20, 6, 0x7F, 96000);
    EXPECT_EQ(effect->sampleBits, 20);
    EXPECT_EQ(effect->channelCount, 6);
    EXPECT_EQ(effect->interleaved, 0x7F);
    EXPECT_EQ(effect->sampleRate, 96000u);
    ExpectFreshState(effect.get(), 96000.0f);
    EXPECT_EQ(GetParam(effect.get(), PARAM_BYPASS), 0);
    EXPECT_EQ(GetParam(effect.get(), PARAM_FADE_TIME_MS), 200);
    EXPECT_EQ(effect->scratchIn, scratchIn);
    EXPECT_EQ(effect->scratchOut, scratchOut);
    const float* const after[4] = {scratchIn[0], scratchIn[1], scratchOut[0], scratchOut[1]};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(after[i], buffers[i]) << i;
}

// After a reset the instance sounds exactly like a new one, whatever it went through before.
TEST(Lifecycle, ResetAndReinitSoundLikeAFreshInstance)
{
    const struct {
        std::uint8_t bits;
        bool interleaved;
        std::uint32_t rate;
    } formats[] = {{16, true, 44100}, {24, false, 48000}, {32, true, 48000}, {32, false, 96000}};
    for (const auto& f : formats) {
        SCOPED_TRACE(::testing::Message() << int{f.bits} << (f.interleaved ? " interleaved" : " planar"));
        EffectHandle fresh(InitEffect(f.bits, 2, f.interleaved, f.rate));
        const std::vector<std::uint8_t> expected = Play(fresh.get(), f.bits, f.interleaved, 5000, 50);

        EffectHandle used(InitEffect(f.bits, 2, f.interleaved, f.rate));
        Play(used.get(), f.bits, f.interleaved, 3000, 60);
        // This reset covers the limiter but not a running fade. It is enough here because no fade
        // was started. It takes no value, hence the null.
        ASSERT_EQ(SetParam(used.get(), PARAM_RESET_LIMITER, nullptr), RESULT_OK);
        EXPECT_EQ(Play(used.get(), f.bits, f.interleaved, 5000, 50), expected);

        // ReinitEffect from another format, rate and state entirely.
        EffectHandle other(InitEffect(f.bits == 16 ? 32 : 16, 2, !f.interleaved, 8000));
        Play(other.get(), f.bits == 16 ? 32 : 16, !f.interleaved, 2500, 70);
        ASSERT_EQ(Set(other.get(), PARAM_FADE_TIME_MS, 3), RESULT_OK);
        // No frame is processed after this, so the fade is still pending at its start. If
        // ReinitEffect left it, the output below would begin to dip and the bytes would differ.
        ASSERT_EQ(Set(other.get(), PARAM_BYPASS, BYPASS_ON | BYPASS_FADE), RESULT_OK);
        ReinitEffect(other.get(), f.bits, 2, f.interleaved, f.rate);
        EXPECT_EQ(Play(other.get(), f.bits, f.interleaved, 5000, 50), expected);
    }
}

TEST(Lifecycle, NullInstancesAreHarmless)
{
    // There is no result to check, so returning at all is the test. Deallocate reports success for
    // null just as it does for a real instance.
    ReinitEffect(nullptr, 16, 2, 1, 48000);
    EXPECT_EQ(Deallocate(nullptr), RESULT_OK);
    LimiterEffect* effect = InitEffect(24, 2, 0, 48000);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(Deallocate(effect), RESULT_OK);
}
