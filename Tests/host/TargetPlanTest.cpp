// A loudness target's plan run directly: the same gains, trim and written bits on every thread budget, and the
// progress its passes report.
#include "HostCore.h"
#include "Targets.h"
#include "ThreadBudget.h"
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace host_test;

struct Planned {
    orvo::TargetPlan plan;
    std::vector<orvo::PlanProgress> progress;
};

// The plan on a budget of cpus, the calling thread holding one of them as orvolimit's main thread does.
Planned Plan(const std::vector<std::string>& inputs, double lufs, int cpus)
{
    orvo::ThreadBudget budget(cpus);
    const orvo::ThreadBudget::Claim caller = budget.Take(1);
    Planned planned;
    planned.plan = orvo::PlanTarget(inputs, {lufs, -1.0}, nullptr, &budget,
                                    [&](const orvo::PlanProgress& where) { planned.progress.push_back(where); });
    EXPECT_EQ(budget.Free(), cpus - 1) << "the plan kept threads of the budget";
    return planned;
}

std::vector<std::uint8_t> Written(const std::string& input, const std::string& output, const orvo::TargetPlan& plan,
                                  int cpus)
{
    orvo::LimitOptions options;
    options.input = input;
    options.output = output;
    options.force = true;
    orvo::ApplyTargetPlan(plan, options);
    orvo::ThreadBudget budget(cpus);
    const orvo::ThreadBudget::Claim caller = budget.Take(1);
    orvo::LimitFile(options, nullptr, {}, &budget);
    // Samples, not bytes: libsndfile stamps a float WAV's PEAK chunk with the clock time.
    return ReadAudio(output, 32).samples;
}

TEST(TargetPlan, GainsTrimAndWrittenBitsAreTheSameOnEveryBudget)
{
    TempDir dir;
    WriteAudio(dir / "stereo.wav", WAVFLOAT, 2, 48000, Swells(48000, 8, 2, 9));
    WriteAudio(dir / "mono.wav", WAV24, 1, 44100, Swells(44100, 6, 1, 4));
    WriteAudio(dir / "second.wav", WAVFLOAT, 2, 48000, Swells(48000, 3, 2, 21));
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        double lufs;
        int leastPasses; // limiter passes the search needs at least
    };
    const Case cases[] = {
        {"stereo, past the first pass's drives", {dir / "stereo.wav"}, -17.0, 2},
        {"stereo, and a pass between two drives", {dir / "stereo.wav"}, -16.25, 3},
        {"mono", {dir / "mono.wav"}, -19.0, 3},
        {"album", {dir / "stereo.wav", dir / "second.wav"}, -16.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orvo::TargetPlan one = Plan(c.inputs, c.lufs, 1).plan;
        ASSERT_GE(one.limiterPasses, c.leastPasses);
        for (const int cpus : {2, 3, 8}) {
            SCOPED_TRACE(cpus);
            const orvo::TargetPlan many = Plan(c.inputs, c.lufs, cpus).plan;
            EXPECT_EQ(many.inputGainDb, one.inputGainDb);
            EXPECT_EQ(many.outputTrimDb, one.outputTrimDb);
            EXPECT_EQ(many.predictedTruePeakDb, one.predictedTruePeakDb);
            EXPECT_EQ(many.inputLoudnessLufs, one.inputLoudnessLufs);
            EXPECT_EQ(many.inputTruePeakDb, one.inputTruePeakDb);
            EXPECT_EQ(many.input.rangeLu, one.input.rangeLu);
            EXPECT_EQ(many.limiterPasses, one.limiterPasses);
        }
        if (c.inputs.size() == 1) {
            const std::vector<std::uint8_t> alone = Written(c.inputs[0], dir / "one.wav", one, 1);
            EXPECT_EQ(FirstDifference(Written(c.inputs[0], dir / "many.wav", one, 8), alone), -1);
        }
    }
}

// Out of reach, the loudest output found within the limit is the same on any budget too.
TEST(TargetPlan, AnUnreachableTargetNamesTheSameClosestOnEveryBudget)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAVFLOAT, 2, 48000, Swells(48000, 8, 2, 9));
    std::vector<double> closest;
    for (const int cpus : {1, 3, 8}) {
        try {
            Plan({dir / "in.wav"}, -14.0, cpus);
            ADD_FAILURE() << "-14 LUFS was reached on " << cpus << " CPUs";
        } catch (const orvo::UnreachableTarget& e) {
            closest.push_back(e.closestLufs);
        }
    }
    ASSERT_EQ(closest.size(), 3u);
    EXPECT_LT(closest[0], -14.0);
    EXPECT_EQ(closest[1], closest[0]);
    EXPECT_EQ(closest[2], closest[0]);
    // And a run with that target reaches it.
    EXPECT_GT(Plan({dir / "in.wav"}, closest[0], 8).plan.limiterPasses, 0);
}

// Pass 1 meters, each later one runs the limiter at up to four gains; every pass reads each file of the album in
// order to its end.
TEST(TargetPlan, ReportsEachPassAndFileAsItReads)
{
    TempDir dir;
    const std::vector<std::int64_t> frames = {48000 * 7, 48000 * 2 + 123};
    WriteAudio(dir / "a.wav", WAVFLOAT, 2, 48000, Swells(48000, 7, 2, 9));
    std::vector<float> b = Swells(48000, 3, 2, 2);
    b.resize(static_cast<std::size_t>(frames[1]) * 2);
    WriteAudio(dir / "b.wav", WAVFLOAT, 2, 48000, b);
    for (const int cpus : {1, 4}) {
        SCOPED_TRACE(cpus);
        const Planned planned = Plan({dir / "a.wav", dir / "b.wav"}, -15.0, cpus);
        ASSERT_GT(planned.plan.limiterPasses, 0);
        ASSERT_FALSE(planned.progress.empty());
        // (pass, file) -> the frames reported, in order.
        std::map<std::pair<int, int>, std::vector<std::int64_t>> reads;
        int pass = 1;
        for (const orvo::PlanProgress& where : planned.progress) {
            ASSERT_TRUE(where.pass == pass || where.pass == pass + 1) << where.pass;
            pass = where.pass;
            EXPECT_EQ(where.gains == 0, where.pass == 1);
            EXPECT_LE(where.gains, 4);
            EXPECT_EQ(where.files, 2);
            EXPECT_EQ(where.sampleRate, 48000);
            EXPECT_EQ(where.total, frames[static_cast<std::size_t>(where.file)]);
            reads[{where.pass, where.file}].push_back(where.done);
        }
        EXPECT_EQ(pass, 1 + planned.plan.limiterPasses);
        EXPECT_EQ(reads.size(), static_cast<std::size_t>(2 * pass));
        for (const auto& [key, done] : reads) {
            EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
            EXPECT_EQ(done.back(), frames[static_cast<std::size_t>(key.second)]) << "pass " << key.first;
        }
    }
}

TEST(TargetPlan, ProgressLineNamesThePass)
{
    struct Case {
        orvo::PlanProgress where;
        const char* text;
    };
    const Case cases[] = {
        {{1, 0, 0, 1, 240, 960, 48000}, "target: metering the input   25%"},
        {{3, 4, 0, 1, 960, 960, 48000}, "target: limiter pass 2 (4 gains)  100%"},
        {{2, 1, 1, 3, 10, 0, 48000}, "target: limiter pass 1 (1 gain), file 2 of 3"},
        {{2, 3, 0, 1, 10, -1, 44100}, "target: limiter pass 1 (3 gains)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvo::PlanProgressText(c.where), c.text);
}

} // namespace
