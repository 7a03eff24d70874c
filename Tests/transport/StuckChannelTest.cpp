// Whatever the float path is fed, no channel may get stuck: the limiter's state stays finite, and once finite
// audio follows, the output is finite again after the lookahead. Every check runs with the plain variants (the
// engine's ProcessChannel, what builds without SIMD run) and with the ones InitEffect takes.
#include "support/Signals.h"
#include "support/StateChecks.h"
#include "transport/InstructionSetCases.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::uint32_t CALL_FRAMES = 4096; // longer than the scratch buffers, so the internal pieces run too

struct Deleter {
    void operator()(LimiterEffect* effect) const { Deallocate(effect); }
};
using Instance = std::unique_ptr<LimiterEffect, Deleter>;

// Feeds interleaved stereo float frames, the same on both channels, and checks the state after every call.
class FloatFeed {
  public:
    FloatFeed(InstructionSet isa, std::uint32_t sampleRate = 48000) : effect(InitEffect(32, 2, 1, sampleRate))
    {
        SelectTransport(effect.get(), isa);
    }

    // Frames from a generator; returns the left output of each frame.
    template <typename Generator> std::vector<float> Run(std::size_t frames, Generator next)
    {
        std::vector<float> out;
        out.reserve(frames);
        std::vector<float> buffer;
        for (std::size_t done = 0; done < frames;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(CALL_FRAMES, frames - done));
            buffer.resize(2 * n);
            for (std::uint32_t i = 0; i < n; ++i)
                buffer[2 * i] = buffer[2 * i + 1] = next(done + i);
            EXPECT_EQ(Process(buffer.data(), buffer.data(), effect.get(), n), RESULT_OK);
            const std::string fault = DescribeStateFault(*effect);
            if (!fault.empty()) {
                ADD_FAILURE() << "after frame " << done + n << ": " << fault;
                return out;
            }
            for (std::uint32_t i = 0; i < n; ++i)
                out.push_back(buffer[2 * i]);
            done += n;
        }
        return out;
    }

    const ChannelLimiter& Left() const { return effect->engine.channelLimiters[0]; }

    // Ordinary program material after the hostile input: every output from the lookahead on must be finite.
    void ExpectRecovery()
    {
        const std::vector<float> program = Program(48000, 7);
        const std::vector<float> out = Run(program.size(), [&](std::size_t i) { return program[i]; });
        ASSERT_EQ(out.size(), program.size());
        for (std::size_t i = ORVO_LATENCY_FRAMES; i < out.size(); ++i)
            ASSERT_TRUE(std::isfinite(out[i])) << "output " << i << " after the hostile input is " << out[i];
    }

    Instance effect;
};

struct HostileCase {
    const char* name;
    float value;
    float alternate; // every other sample, for a value that flips
};

const HostileCase HOSTILE[] = {
    {"NaN", NAN, NAN},
    {"PlusInfinity", INF, INF},
    {"MinusInfinity", -INF, -INF},
    {"PlusMax", FLT_MAX, FLT_MAX},
    {"MinusMax", -FLT_MAX, -FLT_MAX},
    {"InfinityAndNaN", INF, NAN},
    {"AlternatingInfinities", INF, -INF},
    {"MaxAndInfinity", FLT_MAX, INF},
    {"Subnormal", FLT_TRUE_MIN, -FLT_TRUE_MIN},
};

// One sample, one call's worth, and minutes of it. At 48000 Hz a run of infinities drives the gain down to a
// subnormal at which the attack step no longer changes it; at 500 Hz the step is below one half and the gain
// reaches exactly 0, where the level of an infinite sample is NaN; at 0 Hz the step is 0 itself.
struct RunCase {
    std::uint32_t sampleRate;
    std::size_t frames;
};
const RunCase RUNS[] = {
    {48000, 1}, {48000, CALL_FRAMES}, {48000, 48000 * 150}, {500, 1}, {500, 100000}, {0, 1}, {0, 100000},
};

TEST(StuckChannel, RecoversFromEveryHostileRun)
{
    for (InstructionSet isa : PlainAndBestInstructionSets())
        for (const HostileCase& hostile : HOSTILE) {
            for (const RunCase& run : RUNS) {
                // The minutes-long run checks endurance, not arithmetic (the gain reaches its floor within a
                // quarter second): once, with the variants InitEffect takes, keeps emulated targets quick.
                if (isa != BestInstructionSet() && run.frames > 48000 * 60) continue;
                SCOPED_TRACE(testing::Message() << InstructionSetName(isa) << ": " << hostile.name << " for "
                                                << run.frames << " frames at " << run.sampleRate << " Hz");
                FloatFeed feed(isa, run.sampleRate);
                // Some ordinary audio first, so the hostile run meets a working gain and a full delay line.
                const std::vector<float> lead = Noise(1000, 0.5f, 3);
                feed.Run(lead.size(), [&](std::size_t i) { return lead[i]; });
                feed.Run(run.frames, [&](std::size_t i) { return i % 2 == 0 ? hostile.value : hostile.alternate; });
                feed.ExpectRecovery();
            }
        }
}

// The gain computer's road to a stuck channel: infinities pull the gain to almost 0, then a finite sample whose
// level lies just under the threshold releases it below 0, and the next infinite sample has a level of minus
// infinity, which would release the gain to infinity.
TEST(StuckChannel, LevelJustUnderThresholdAtVanishingGain)
{
    // Down to 1e-38: below it the sample that makes a level of 0.95 would itself overflow.
    for (InstructionSet isa : PlainAndBestInstructionSets())
        for (const float vanishing : {1e-6f, 1e-9f, 1e-20f, 1e-30f, 1e-38f}) {
            SCOPED_TRACE(testing::Message() << InstructionSetName(isa) << ": gain below " << vanishing);
            FloatFeed feed(isa);
            for (int i = 0; i < 100000 && feed.Left().gain >= vanishing; ++i)
                feed.Run(1, [](std::size_t) { return INF; });
            const float gain = feed.Left().gain;
            ASSERT_LT(gain, vanishing);
            ASSERT_GT(gain, 0.0f);
            // A level of 0.95: under the threshold of 1, over the ceiling, where the release pulls the gain down.
            const float x = 0.95f / (gain * feed.Left().inputGain);
            ASSERT_TRUE(std::isfinite(x));
            feed.Run(1, [&](std::size_t) { return x; });
            EXPECT_GE(feed.Left().gain, 0.0f);
            feed.Run(3, [](std::size_t) { return INF; });
            feed.ExpectRecovery();
        }
}

// The same road explored at random: a run of loud samples leaves the gain anywhere from 1 down to its subnormal
// floor, then a sample at a random level relative to that gain (the threshold's neighbourhood included), then a
// random non-finite or huge sample. The state is checked after every call.
TEST(StuckChannel, RandomLevelsAtEveryGain)
{
    const float after[] = {INF, -INF, NAN, FLT_MAX, -FLT_MAX, 0.0f};
    for (InstructionSet isa : PlainAndBestInstructionSets()) {
        SCOPED_TRACE(InstructionSetName(isa));
        std::uint32_t state = 12345;
        const auto random = [&] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        FloatFeed feed(isa);
        for (int trial = 0; trial < 3000; ++trial) {
            const float loud = random() % 2 == 0 ? INF : FLT_MAX;
            feed.Run(1 + random() % 12000, [&](std::size_t) { return loud; });
            const float level = static_cast<float>(random() % 15000) / 10000.0f; // 0 to 1.5 times the threshold
            const float x = level / (feed.Left().gain * feed.Left().inputGain);
            if (std::isfinite(x)) feed.Run(1, [&](std::size_t) { return x; });
            const float next = after[random() % 6];
            feed.Run(1 + random() % 3, [&](std::size_t) { return next; });
            if (testing::Test::HasFailure()) return;
        }
        feed.ExpectRecovery();
    }
}

} // namespace
