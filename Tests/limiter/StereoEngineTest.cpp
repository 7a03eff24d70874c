// Each variant of ProcessStereoBlock, called by name (the plain one, and the SIMD ones that advance both
// channels together), against ProcessChannel, the plain one-channel loop. Driven with the same audio, they must
// agree on every output bit and every bit of the state they leave.
#include "limiter/LimiterEngine.h"
#include "support/DefaultTuning.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t RATE = 48000;

LimiterSettings Defaults()
{
    return DEFAULT_TUNING;
}

struct SignalKind {
    const char* name;
    std::vector<float> (*make)(std::size_t count, std::uint32_t seed);
};

const SignalKind SIGNALS[] = {
    {"noise", [](std::size_t n, std::uint32_t seed) { return Noise(n, 1.0f, seed); }},
    {"quiet", [](std::size_t n, std::uint32_t seed) { return Noise(n, 0.01f, seed); }},
    {"program", Program},
    {"subnormals", Subnormals},
    {"hostile", Hostile},
};

// Each channel's settings; the two channels of one engine may differ (ResetChannel per channel), which the
// stereo loop must honour lane by lane.
struct SettingsKind {
    const char* name;
    LimiterSettings left;
    LimiterSettings right;
};

LimiterSettings With(float LimiterSettings::*field, float value, LimiterSettings s = Defaults())
{
    s.*field = value;
    return s;
}

const SettingsKind SETTINGS[] = {
    {"defaults", Defaults(), Defaults()},
    {"hold", With(&LimiterSettings::holdMs, 5.0f), With(&LimiterSettings::holdMs, 5.0f)},
    {"hold_left_only", With(&LimiterSettings::holdMs, 0.5f), Defaults()},
    {"lookahead_0_and_2000", With(&LimiterSettings::lookaheadSamples, 0.0f),
     With(&LimiterSettings::lookaheadSamples, 2000.0f)},
    {"fast_and_hot",
     {30.0f, -100.0f, 0.1f, 10.0f, -1.0f, 20.0f, 1.0f},
     {30.0f, -20.0f, 20.0f, 2000.0f, 0.0f, 0.0f, 7.0f}},
};

void ExpectSameChannel(const ChannelLimiter& stereo, const ChannelLimiter& single, const char* side)
{
    EXPECT_EQ(Bits(stereo.gain), Bits(single.gain)) << side;
    EXPECT_EQ(Bits(stereo.holdCount), Bits(single.holdCount)) << side;
    EXPECT_EQ(Bits(stereo.filterState1), Bits(single.filterState1)) << side;
    EXPECT_EQ(Bits(stereo.filterState2), Bits(single.filterState2)) << side;
    EXPECT_EQ(stereo.writePos, single.writePos) << side;
    EXPECT_EQ(stereo.readPos, single.readPos) << side;
    EXPECT_EQ(std::memcmp(stereo.ring, single.ring, sizeof(stereo.ring)), 0) << side;
}

struct EngineVariant {
    const char* name;
    StereoBlockFn run;
};

const EngineVariant ENGINES[] = {
    {"plain", ProcessStereoBlock_c},
#if ORVO_HAVE_SSE2
    {"sse2", ProcessStereoBlock_sse2},
#endif
#if ORVO_HAVE_NEON
    {"neon", ProcessStereoBlock_neon},
#endif
    {"default", ProcessStereoBlock},
};

// Drives one engine with ProcessStereoBlock in calls of many lengths and a copy with ProcessChannel per channel,
// and compares every output bit and the state left behind.
void ExpectStereoMatchesOneChannelAtATime(const std::vector<float> (&input)[2], const LimiterSettings& leftSettings,
                                          const LimiterSettings& rightSettings, std::int32_t rate)
{
    for (const EngineVariant& variant : ENGINES) {
        SCOPED_TRACE(variant.name);
        const std::size_t frames = input[0].size();
        auto stereo = std::make_unique<LimiterEngine>();
        LimiterSettings left = leftSettings;
        LimiterSettings right = rightSettings;
        ResetChannel(&stereo->channelLimiters[0], &left, rate);
        ResetChannel(&stereo->channelLimiters[1], &right, rate);
        auto single = std::make_unique<LimiterEngine>(*stereo);

        std::vector<float> out[2] = {std::vector<float>(frames), std::vector<float>(frames)};
        std::vector<float> expected[2] = {std::vector<float>(frames), std::vector<float>(frames)};
        for (int c = 0; c < 2; ++c)
            ProcessChannel(&single->channelLimiters[c], input[c].data(), expected[c].data(),
                           static_cast<std::int32_t>(frames));

        // Calls of every length from 0 to beyond the ring, half of them in place, so that the ring positions wrap
        // at every offset within a call.
        const std::vector<int> counts = RandomCounts(400, 2500, 0x0BADF00Du);
        std::vector<float> work[2] = {input[0], input[1]};
        std::size_t done = 0;
        for (std::size_t call = 0; done < frames; ++call) {
            const std::size_t n = std::min<std::size_t>(counts[call % counts.size()], frames - done);
            float* in[2] = {work[0].data() + done, work[1].data() + done};
            float* separate[2] = {out[0].data() + done, out[1].data() + done};
            const bool inPlace = call % 2 == 0;
            variant.run(in, inPlace ? in : separate, static_cast<std::int32_t>(n), stereo.get());
            if (inPlace)
                for (int c = 0; c < 2; ++c)
                    std::copy(in[c], in[c] + n, separate[c]);
            done += n;
        }

        for (int c = 0; c < 2; ++c) {
            std::size_t mismatches = 0;
            std::size_t first = frames;
            for (std::size_t i = 0; i < frames; ++i)
                if (Bits(out[c][i]) != Bits(expected[c][i])) {
                    if (first == frames) first = i;
                    ++mismatches;
                }
            EXPECT_EQ(mismatches, 0u) << "channel " << c << ", first at frame " << first;
        }
        ExpectSameChannel(stereo->channelLimiters[0], single->channelLimiters[0], "left");
        ExpectSameChannel(stereo->channelLimiters[1], single->channelLimiters[1], "right");
    }
}

class StereoEngine : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(StereoEngine, MatchesOneChannelAtATimeBitForBit)
{
    const SignalKind& signal = SIGNALS[std::get<0>(GetParam())];
    const SettingsKind& kind = SETTINGS[std::get<1>(GetParam())];
    constexpr std::size_t FRAMES = 120000;
    const std::vector<float> input[2] = {signal.make(FRAMES, 0x51ED270Bu), signal.make(FRAMES, 0x2F6B9A31u)};
    ExpectStereoMatchesOneChannelAtATime(input, kind.left, kind.right, RATE);
}

// At a few hertz the release coefficient is 0 or tiny, the case where the release term of a subnormal sample
// comes nearest to mattering: the gain must still come out bit for bit.
TEST(StereoEngineRates, AFewHertzAndSubnormals)
{
    const LimiterSettings fast = With(&LimiterSettings::releaseMs, 10.0f);
    for (std::int32_t rate : {0, 1, 2, 3, 40}) {
        SCOPED_TRACE(rate);
        const std::vector<float> input[2] = {Subnormals(20000, 3u), Hostile(20000, 4u)};
        ExpectStereoMatchesOneChannelAtATime(input, fast, Defaults(), rate);
    }
}

INSTANTIATE_TEST_SUITE_P(SignalsAndSettings, StereoEngine,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(SIGNALS))),
                                          testing::Range(0, static_cast<int>(std::size(SETTINGS)))),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& p) {
                             return std::string(SIGNALS[std::get<0>(p.param)].name) + "_" +
                                    SETTINGS[std::get<1>(p.param)].name;
                         });

// A hold that is already running when a call starts, with a hold time that has since become 0, still counts
// down: the stereo loop must not take the no-hold shortcut then.
TEST(StereoEngineHold, RunningHoldCountsDownAfterTheHoldTimeIsGone)
{
    for (const EngineVariant& variant : ENGINES) {
        SCOPED_TRACE(variant.name);
        auto stereo = std::make_unique<LimiterEngine>();
        LimiterSettings settings = Defaults();
        ResetChannel(&stereo->channelLimiters[0], &settings, RATE);
        ResetChannel(&stereo->channelLimiters[1], &settings, RATE);
        for (auto& channel : stereo->channelLimiters) {
            channel.gain = 0.5f;
            channel.holdCount = 37.0f;
        }
        stereo->channelLimiters[1].holdCount = 0.0f;
        auto single = std::make_unique<LimiterEngine>(*stereo);

        const std::vector<float> quiet = Noise(200, 0.01f, 7u);
        std::vector<float> in[2] = {quiet, quiet};
        std::vector<float> out[2] = {std::vector<float>(200), std::vector<float>(200)};
        std::vector<float> expected[2] = {std::vector<float>(200), std::vector<float>(200)};
        float* ins[2] = {in[0].data(), in[1].data()};
        float* outs[2] = {out[0].data(), out[1].data()};
        variant.run(ins, outs, 10, stereo.get());
        ASSERT_EQ(stereo->channelLimiters[0].holdCount, 27.0f);
        ASSERT_EQ(stereo->channelLimiters[0].gain, 0.5f);
        float* rest[2] = {in[0].data() + 10, in[1].data() + 10};
        float* restOut[2] = {out[0].data() + 10, out[1].data() + 10};
        variant.run(rest, restOut, 190, stereo.get());
        for (int c = 0; c < 2; ++c)
            ProcessChannel(&single->channelLimiters[c], in[c].data(), expected[c].data(), 200);

        for (int c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < 200; ++i)
                ASSERT_EQ(Bits(out[c][i]), Bits(expected[c][i])) << c << " " << i;
        ExpectSameChannel(stereo->channelLimiters[0], single->channelLimiters[0], "left");
        ExpectSameChannel(stereo->channelLimiters[1], single->channelLimiters[1], "right");
    }
}

} // namespace
