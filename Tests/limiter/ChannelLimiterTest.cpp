/*
 * Checks the limiter for exact float bits, first one channel at a time and then through the stereo
 * block driver. The channel tests build an engine from settings and a sample rate, feed one
 * channel sample by sample, and record output, gain, hold count and applied gain to compare with
 * known values. The block tests run whole signals through both channels, cut into calls of varied
 * length, in place or into separate buffers. Their results are compared with a single long call or
 * with an independent sample-at-a-time reference. Channel state carries over from call to call, so
 * every comparison starts from a fresh engine.
 */
#include "limiter/LimiterEngine.h"
#include "support/DefaultTuning.h"
#include "support/Reference.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns a copy, so a test can change one field without touching the shared defaults.
LimiterSettings Defaults()
{
    return DEFAULT_TUNING;
}

std::unique_ptr<LimiterEngine> MakeEngine(float sampleRate, const LimiterSettings& settings = Defaults())
{
    auto engine = std::make_unique<LimiterEngine>();
    // The rate must be set before the settings are applied: ApplySettings gets no rate of its own,
    // yet values such as holdSamples and attackStep depend on it.
    engine->sampleRate = sampleRate;
    ApplySettings(&settings, engine.get());
    return engine;
}

// One channel driven a sample at a time, so the state after every sample can be inspected.
struct Trace {
    // Index i in each of the four vectors belongs to input sample i.
    std::vector<float> out;
    std::vector<float> gain;        // gain after each sample
    std::vector<float> holdCount;   // hold count after each sample
    std::vector<float> appliedGain; // SMOOTHING_B0 times the filter state before each sample
};

// Advances the channel's state, so a second run on the same channel would continue from where the
// first ended. Tests that need the initial state make a new engine.
Trace TraceRun(ChannelLimiter* channel, const std::vector<float>& in)
{
    Trace t;
    for (float x : in) {
        // Read before the call because the output sample is multiplied by the filter state as it
        // stood before this sample updated it.
        t.appliedGain.push_back(channel->filterState1 * SMOOTHING_B0);
        float y;
        ProcessChannel(channel, &x, &y, 1);
        t.out.push_back(y);
        t.gain.push_back(channel->gain);
        t.holdCount.push_back(channel->holdCount);
    }
    return t;
}

std::vector<float> Constant(std::size_t count, float value)
{
    return std::vector<float>(count, value);
}

std::vector<float> Impulse(std::size_t count, std::size_t at, float value)
{
    std::vector<float> v(count, 0.0f);
    v[at] = value;
    return v;
}

class ChannelAt48000 : public ::testing::Test {
  protected:
    // Declared before channel, since members are initialised in this order and channel points into
    // the engine. GoogleTest builds a new fixture for each test, so no state leaks between them.
    std::unique_ptr<LimiterEngine> engine = MakeEngine(48000.0f);
    ChannelLimiter* channel = &engine->channelLimiters[0];
};

} // namespace

TEST_F(ChannelAt48000, SilenceStaysSilentWhileTheFilterSettles)
{
    const Trace t = TraceRun(channel, Constant(1000, 0.0f));
    for (std::size_t i = 0; i < t.out.size(); ++i) {
        // Comparing with the bits 0u demands positive zero; a plain float comparison would also
        // accept -0.0.
        ASSERT_EQ(Bits(t.out[i]), 0u) << i;
        ASSERT_EQ(Bits(t.gain[i]), Bits(1.0f)) << i;
        ASSERT_EQ(Bits(t.holdCount[i]), 0u) << i;
        // The filter starts at 0 and needs time to reach its resting value, so the applied gain is
        // checked only from sample 400 on.
        if (i >= 400) {
            ASSERT_EQ(Bits(t.appliedGain[i]), Bits(988.443848f * SMOOTHING_B0)) << i;
        }
    }
    EXPECT_EQ(Bits(channel->filterState1), Bits(988.443848f));
    EXPECT_EQ(Bits(channel->filterState2), Bits(988.443848f));
}

TEST_F(ChannelAt48000, QuietConstantPassesWithTheInputGainAfterTheLookahead)
{
    // With the default input gain of about 1.585, an input of 0.25 gives a level near 0.396. That
    // is below the threshold, so the gain has to stay at exactly 1.
    const Trace t = TraceRun(channel, Constant(20100, 0.25f));
    for (std::size_t i = 0; i < 131; ++i)
        ASSERT_EQ(Bits(t.out[i]), 0u) << i;
    // The first audible sample leaves at index 131, the default lookahead. The smoothing filter is
    // still overshooting there: 0.39662 now against 0.39616 once settled.
    EXPECT_EQ(Bits(t.out[131]), Bits(0.396624058f));
    EXPECT_EQ(Bits(t.out[132]), Bits(0.396757841f));
    for (std::size_t i = 20000; i < t.out.size(); ++i)
        ASSERT_EQ(Bits(t.out[i]), Bits(0.396158367f)) << i;
    for (float g : t.gain)
        ASSERT_EQ(Bits(g), Bits(1.0f));
}

TEST_F(ChannelAt48000, ThresholdIsAStrictBound)
{
    // Inputs are given as bit patterns because the two are neighbouring floats. 0x3F21866C is
    // about 0.6309575, and times the input gain of about 1.584893 it lands on 1.0. The next float
    // up is the smallest input that must trigger the limiter, and it lowers the gain by a tiny
    // amount, not by a full attack step to 0.99045.
    const struct {
        std::uint32_t input;
        float gain;
    } cases[] = {
        {0x3F21866Cu, 1.0f},         // level exactly 1.0: not above the threshold
        {0x3F21866Du, 0.999999881f}, // level 1.00000012
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.input);
        auto fresh = MakeEngine(48000.0f);
        const Trace t = TraceRun(&fresh->channelLimiters[0], {FromBits(test.input)});
        EXPECT_EQ(Bits(t.gain[0]), Bits(test.gain));
    }
}

TEST_F(ChannelAt48000, FullScaleStepAttacksThenSettlesJustAboveTheCeiling)
{
    const Trace t = TraceRun(channel, Constant(260000, 1.0f));
    // One attack step multiplies the gain by 0.990451753, so two steps give 0.980994701 and 48
    // steps, which is 1 ms at 48000 Hz, give 0.630956769. Multiplied by the input gain of about
    // 1.584893, that brings the full-scale level just under 1.0 and ends the attack.
    EXPECT_EQ(Bits(t.gain[0]), Bits(0.990451753f));
    EXPECT_EQ(Bits(t.gain[1]), Bits(0.980994701f));
    EXPECT_EQ(Bits(t.gain[47]), Bits(0.630956769f));
    for (std::size_t i = 1; i <= 47; ++i)
        ASSERT_EQ(Bits(t.gain[i]), Bits(t.gain[i - 1] * channel->attackStep)) << i;
    // Sample 48's level is just below the threshold: the release step runs, and above the ceiling it still
    // lowers the gain, far more slowly than an attack step would.
    EXPECT_LT(t.gain[48], t.gain[47]);
    EXPECT_GT(t.gain[48], t.gain[47] * channel->attackStep);

    for (std::size_t i = 0; i < 131; ++i)
        ASSERT_EQ(Bits(t.out[i]), 0u) << i;
    // Index 131 is the first sample out of the delay. By then the attack is long over, but the
    // smoothed gain still lags a little, hence 1.0147. The later points follow the slow release
    // down.
    const struct {
        std::size_t at;
        float out;
    } points[] = {{131, 1.01471066f},   {200, 1.00063539f},    {300, 0.999610960f},
                  {4800, 0.995611668f}, {48000, 0.964608371f}, {240000, 0.913706899f}};
    for (const auto& p : points)
        EXPECT_EQ(Bits(t.out[p.at]), Bits(p.out)) << p.at;
    float peak = 0.0f;
    for (float y : t.out)
        peak = std::max(peak, y);
    // The largest output is the very first one, so nothing after index 131 may exceed it.
    EXPECT_EQ(Bits(peak), Bits(1.01471066f));
    // From here the gain must have stopped moving to the last bit, so a slow drift would fail the
    // test.
    for (std::size_t i = 252000; i < t.out.size(); ++i) {
        ASSERT_EQ(Bits(t.gain[i]), Bits(0.576086879f)) << i;
        ASSERT_EQ(Bits(t.out[i]), Bits(0.912974656f)) << i;
    }
}

TEST_F(ChannelAt48000, LoudInputsFromTheDefinition)
{
    {
        SCOPED_TRACE("single 1.0 at sample 100");
        auto e = MakeEngine(48000.0f);
        const Trace t = TraceRun(&e->channelLimiters[0], Impulse(300, 100, 1.0f));
        EXPECT_EQ(Bits(t.gain[99]), Bits(1.0f));
        EXPECT_EQ(Bits(t.gain[100]), Bits(0.990451753f));
        // The sample that entered at 100 leaves at 100 + 131 = 231. A lone peak causes just one
        // attack step, so it comes out well above 1.
        EXPECT_EQ(Bits(t.out[231]), Bits(1.57037032f));
    }
    {
        SCOPED_TRACE("step to 16.0");
        auto e = MakeEngine(48000.0f);
        const Trace t = TraceRun(&e->channelLimiters[0], Constant(1001, 16.0f));
        // Without limiting, 16.0 would come out near 25.4. The gain is still falling when the step
        // leaves the delay, and by sample 1000 the output is below 1.
        EXPECT_EQ(Bits(t.out[131]), Bits(11.1592445f));
        EXPECT_EQ(Bits(t.out[1000]), Bits(0.978981018f));
    }
    {
        SCOPED_TRACE("0.5 with an infinite sample at 10");
        auto e = MakeEngine(48000.0f);
        std::vector<float> in = Constant(200, 0.5f);
        in[10] = kInf;
        const Trace t = TraceRun(&e->channelLimiters[0], in);
        // An infinite level costs one ordinary attack step, like any loud sample. The infinity
        // itself leaves 131 samples later, at 141, and its neighbours stay finite, which shows
        // that it did not get into the filter state.
        EXPECT_EQ(Bits(t.gain[9]), Bits(1.0f));
        EXPECT_EQ(Bits(t.gain[10]), Bits(0.990451753f));
        EXPECT_EQ(Bits(t.out[140]), Bits(0.787434876f));
        EXPECT_EQ(Bits(t.out[141]), Bits(kInf));
        EXPECT_EQ(Bits(t.out[142]), Bits(0.787653863f));
    }
}

TEST(ChannelLimiter, HoldFreezesTheGainForHoldSamples)
{
    LimiterSettings settings = Defaults();
    settings.holdMs = 2.0f;
    auto engine = MakeEngine(48000.0f, settings);
    ChannelLimiter* channel = &engine->channelLimiters[0];
    // 2 ms at 48000 Hz is 2 * 48 = 96 samples.
    ASSERT_EQ(Bits(channel->holdSamples), Bits(96.0f));

    const Trace t = TraceRun(channel, Impulse(200, 10, 1.0f));
    EXPECT_EQ(Bits(t.gain[10]), Bits(0.990451753f));
    EXPECT_EQ(Bits(t.holdCount[10]), Bits(96.0f));
    // The loud sample at 10 loads the count with 96. Sample 11 leaves 95 and sample 106 leaves 0,
    // so the gain is frozen for exactly 96 samples and the release first moves it at 107.
    for (std::size_t i = 11; i <= 106; ++i) {
        ASSERT_EQ(Bits(t.gain[i]), Bits(t.gain[10])) << i;
        ASSERT_EQ(Bits(t.holdCount[i]), Bits(static_cast<float>(106 - i))) << i;
    }
    EXPECT_EQ(Bits(t.gain[107]), Bits(0.990451872f));
}

TEST(ChannelLimiter, DelayLineWrapsAndKeepsTheLookahead)
{
    const struct {
        float lookahead;
        // 2000 is the longest delay tried, and 5000 input samples make the ring wrap in every
        // case.
        std::size_t delay;
    } cases[] = {{131.0f, 131}, {0.0f, 0}, {2000.0f, 2000}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.lookahead);
        LimiterSettings settings = Defaults();
        settings.lookaheadSamples = test.lookahead;
        auto engine = MakeEngine(48000.0f, settings);
        ChannelLimiter* channel = &engine->channelLimiters[0];
        const std::vector<float> in = Program(5000, 7);
        const Trace t = TraceRun(channel, in);
        EXPECT_EQ(t.out[0], 0.0f); // the filter starts at 0, so even without lookahead (a signed zero)
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float delayed = i >= test.delay ? in[i - test.delay] : 0.0f;
            // The output has to be the delayed input times the applied gain recorded before that
            // sample. Until the delay has filled, the expected input is 0.
            ASSERT_EQ(Bits(t.out[i]), Bits(delayed * t.appliedGain[i])) << i;
        }
        // Adding the ring size before the remainder keeps the value non-negative when writePos has
        // wrapped and readPos has not.
        EXPECT_EQ((channel->writePos - channel->readPos + LOOKAHEAD_RING_SIZE) % LOOKAHEAD_RING_SIZE,
                  static_cast<int>(test.delay));
    }
}

TEST(ChannelLimiter, RingPositionsWrapAtTheLastSlot)
{
    auto engine = MakeEngine(48000.0f);
    ChannelLimiter* channel = &engine->channelLimiters[0];
    const std::vector<float> in = Noise(5000, 0.5f, 3);
    // The read position starts at 0 and the write position at 131, and both wrap after slot 2000.
    // After 1870 samples the write position is 1870 + 131 = 2001, which becomes 0; after 5000 the
    // read position is 5000 - 2 * 2001 = 998.
    const struct {
        std::size_t after;
        std::int32_t writePos, readPos;
    } marks[] = {{1869, 2000, 1869}, {1870, 0, 1870}, {2000, 130, 2000}, {2001, 131, 0}, {5000, 1129, 998}};
    std::size_t done = 0;
    for (const auto& m : marks) {
        // Processes just the samples since the previous mark, so the marks must be in rising
        // order.
        std::vector<float> out(m.after - done);
        ProcessChannel(channel, in.data() + done, out.data(), static_cast<std::int32_t>(m.after - done));
        done = m.after;
        EXPECT_EQ(channel->writePos, m.writePos) << m.after;
        EXPECT_EQ(channel->readPos, m.readPos) << m.after;
    }
}

TEST(ChannelLimiter, InfinityAfterTheGainReachedZeroDoesNotPoisonTheGain)
{
    // At 0 Hz the attack factor is 0: one loud sample takes the gain to exactly 0, and infinity times 0 is NaN.
    auto engine = MakeEngine(0.0f);
    ChannelLimiter* channel = &engine->channelLimiters[0];
    const Trace t = TraceRun(channel, {2.0f, kInf, 0.0f, 0.0f});
    EXPECT_EQ(Bits(t.gain[0]), 0u);
    EXPECT_EQ(Bits(t.gain[1]), 0u);
    // Silence after the infinity brings the gain back to 1 in one sample, which could not happen
    // if a NaN had been stored.
    EXPECT_EQ(Bits(t.gain[2]), Bits(1.0f));
    for (float y : {channel->filterState1, channel->filterState2})
        EXPECT_FALSE(std::isnan(y));
}

namespace {

struct Stereo {
    std::vector<float> left, right;
};

// Runs the block driver over the signal, cut into calls of the given lengths (cycled), in place or not.
Stereo RunBlocks(LimiterEngine* engine, const Stereo& in, const std::vector<int>& lengths, bool inPlace)
{
    // A working copy keeps the caller's signal intact. In place, outputs overwrite this copy;
    // otherwise it is only read. The left length governs the loop, so both channels must be
    // equally long.
    Stereo work = in;
    Stereo separate{std::vector<float>(in.left.size()), std::vector<float>(in.right.size())};
    Stereo& out = inPlace ? work : separate;
    std::size_t done = 0;
    // A length of 0 is a valid call that makes no progress, so at least one length must be
    // positive or the loop would not end. The last call is cut to what remains: 3000 frames in
    // calls of 70 end with one of 60.
    for (std::size_t call = 0; done < in.left.size(); ++call) {
        const auto n =
            std::min<std::size_t>(static_cast<std::size_t>(lengths[call % lengths.size()]), in.left.size() - done);
        float* inputs[2] = {work.left.data() + done, work.right.data() + done};
        float* outputs[2] = {out.left.data() + done, out.right.data() + done};
        ProcessStereoBlock(inputs, outputs, static_cast<std::int32_t>(n), engine);
        done += n;
    }
    return out;
}

// Comparing bits tells 0.0 from -0.0 and lets equal NaNs match, which == would not. The assertions
// return from this helper only, so the calling test goes on.
void ExpectSameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(Bits(a[i]), Bits(b[i])) << "sample " << i;
}

} // namespace

TEST(BlockDriver, SplittingChannelsAndInPlaceLeaveNoMark)
{
    const Stereo in{Program(3000, 11), Program(3000, 12)};
    auto whole = MakeEngine(48000.0f);
    // One call over all 3000 frames sets the result that each other way of cutting the signal must
    // reproduce.
    const Stereo expected = RunBlocks(whole.get(), in, {3000}, false);

    {
        SCOPED_TRACE("random calls of 0 to 70 frames");
        auto engine = MakeEngine(48000.0f);
        const Stereo out = RunBlocks(engine.get(), in, RandomCounts(200, 70, 5), false);
        ExpectSameBits(out.left, expected.left);
        ExpectSameBits(out.right, expected.right);
    }
    {
        SCOPED_TRACE("in place");
        auto engine = MakeEngine(48000.0f);
        const Stereo out = RunBlocks(engine.get(), in, {70}, true);
        ExpectSameBits(out.left, expected.left);
        ExpectSameBits(out.right, expected.right);
    }
    {
        SCOPED_TRACE("other signal on the right channel");
        auto engine = MakeEngine(48000.0f);
        // Only the right input differs, so an unchanged left output shows that the channels share
        // no gain. The next run checks the opposite direction.
        const Stereo out = RunBlocks(engine.get(), {in.left, Constant(3000, 8.0f)}, {64}, false);
        ExpectSameBits(out.left, expected.left);
        const Stereo swapped = RunBlocks(MakeEngine(48000.0f).get(), {Noise(3000, 4.0f, 9), in.right}, {33}, false);
        ExpectSameBits(swapped.right, expected.right);
    }
    {
        SCOPED_TRACE("counts of 0 or less do nothing");
        auto engine = MakeEngine(48000.0f);
        // A snapshot of the whole engine, so that a change to any position, count or filter state
        // shows up, not just one in the output.
        const LimiterEngine before = *engine;
        float buffer[2] = {1.0f, 1.0f};
        float* pair[2] = {buffer, buffer + 1};
        ProcessStereoBlock(pair, pair, 0, engine.get());
        ProcessStereoBlock(pair, pair, -5, engine.get());
        EXPECT_EQ(std::memcmp(&before, engine.get(), sizeof(LimiterEngine)), 0);
        EXPECT_EQ(Bits(buffer[0]), Bits(1.0f));
    }
}

// The engine against the sample-at-a-time reference, for settings across and beyond their ranges, rates and
// signals with infinities and NaNs, cut into calls of varied lengths.
TEST(BlockDriver, MatchesTheReferenceBitForBit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        LimiterSettings settings;
        float rate;
    } cases[] = {
        {"defaults 48000", Defaults(), 48000.0f},
        {"defaults 44100", Defaults(), 44100.0f},
        {"defaults 8000", Defaults(), 8000.0f},
        {"0 Hz", Defaults(), 0.0f},
        {"hold 2 ms", TuningWith(&LimiterSettings::holdMs, 2.0f), 48000.0f},
        {"negative hold", TuningWith(&LimiterSettings::holdMs, -1.0f), 48000.0f},
        {"above the ranges", {40.0f, 5.0f, 0.05f, 3000.0f, -2.0f, 25.0f, 131.0f}, 48000.0f},
        {"below the ranges", {-5.0f, -150.0f, 0.0f, 5.0f, 0.5f, -1.0f, 0.0f}, 48000.0f},
        {"fast and low", {12.0f, -20.0f, 0.5f, 15.0f, -1.0f, 0.3f, 17.9f}, 96000.0f},
        {"longest lookahead", TuningWith(&LimiterSettings::lookaheadSamples, 2000.0f), 44100.0f},
        {"lookahead beyond the ring", TuningWith(&LimiterSettings::lookaheadSamples, 5000.0f), 44100.0f},
        {"lookahead NaN", TuningWith(&LimiterSettings::lookaheadSamples, nan), 44100.0f},
    };
    // Infinities and NaNs are spread at unrelated intervals, so they meet the limiter in varied
    // states. The silent stretch on the right is written last and so replaces whatever was there.
    Stereo in{Program(12000, 21), Noise(12000, 3.0f, 22)};
    for (std::size_t i = 0; i < 12000; i += 1111)
        in.left[i] = kInf;
    for (std::size_t i = 500; i < 12000; i += 1733)
        in.right[i] = -kInf;
    for (std::size_t i = 700; i < 12000; i += 2003)
        in.left[i] = nan;
    for (std::size_t i = 6000; i < 6100; ++i)
        in.right[i] = 0.0f;

    // Single frames, short blocks, long blocks and irregular calls. With 1024, the 12000 frames
    // end in a shorter call of 736.
    const std::vector<std::vector<int>> splits = {{1}, {32}, {1024}, RandomCounts(300, 100, 23)};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The reference has its own settings type, filled by position, so the values must stay in
        // this order.
        reference::Settings rs{test.settings.inputGainDb,     test.settings.thresholdDb,     test.settings.attackMs,
                               test.settings.releaseMs,       test.settings.ceilingOffsetDb, test.settings.holdMs,
                               test.settings.lookaheadSamples};
        // The reference runs once per case, and its output serves all four splits.
        reference::Channel left(rs, test.rate), right(rs, test.rate);
        Stereo expected;
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            expected.left.push_back(left.Step(in.left[i]));
            expected.right.push_back(right.Step(in.right[i]));
        }
        for (std::size_t s = 0; s < splits.size(); ++s) {
            SCOPED_TRACE(::testing::Message() << "split " << s);
            auto engine = MakeEngine(test.rate, test.settings);
            // Odd split numbers run in place, so 32-frame and irregular calls overwrite their
            // input while the other two use separate buffers.
            const Stereo out = RunBlocks(engine.get(), in, splits[s], s % 2 == 1);
            ExpectSameBits(out.left, expected.left);
            ExpectSameBits(out.right, expected.right);
        }
    }
}
