// The job's stage plan: every stage once, in a block's order round from reading, in neighbouring runs on as many
// threads as the job may use; and which stages share a thread.
#include "job/StagePlan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvo::job::Stage;

char Letter(Stage stage)
{
    switch (stage) {
    case Stage::Read:
        return 'R';
    case Stage::Limit:
        return 'L';
    case Stage::MeterFloats:
        return 'F';
    case Stage::Meter:
        return 'M';
    case Stage::Write:
        return 'W';
    }
    return '?';
}

// "RLF|WM": the threads' stages, the calling thread's last; a first thread's that come back to it before reading
// ("MR") first.
std::string Groups(const orvo::job::StagePlan& plan)
{
    std::string text;
    for (int g = 0; g < plan.threads; ++g) {
        if (g > 0) text += '|';
        for (int i = plan.first[g]; i < plan.first[g + 1]; ++i)
            text += Letter(plan.At(i));
    }
    return text;
}

struct PlanCase {
    int threads;
    bool metered;
    const char* groups;
    bool meterDecodes; // two threads make the meter's floats on the limiting thread instead
};

TEST(StagePlan, GroupsNeighbouringStagesPerThread)
{
    const PlanCase cases[] = {
        {1, false, "RLW", true},
        {2, false, "RL|W", true},
        {3, false, "R|L|W", true},
        {1, true, "RLFWM", true},
        {2, true, "RLF|WM", false},
        {3, true, "MR|L|FW", true},
        // More threads than the plan can use are left over; none runs all on the calling thread.
        {4, true, "MR|L|FW", true},
        {4, false, "R|L|W", true},
        {9, true, "MR|L|FW", true},
        {0, true, "RLFWM", true},
        {-3, false, "RLW", true},
    };
    for (const PlanCase& c : cases) {
        const orvo::job::StagePlan plan = orvo::job::PlanStages(c.threads, c.metered);
        EXPECT_EQ(Groups(plan), c.groups) << c.threads << " threads, metered " << c.metered;
        EXPECT_EQ(plan.meterDecodes, c.meterDecodes) << c.threads << " threads, metered " << c.metered;
    }
}

TEST(StagePlan, EveryStageOnceInABlocksOrder)
{
    for (const bool metered : {false, true}) {
        for (int threads = 1; threads <= orvo::job::MAX_THREADS; ++threads) {
            SCOPED_TRACE(testing::Message() << threads << " threads, metered " << metered);
            const orvo::job::StagePlan plan = orvo::job::PlanStages(threads, metered);
            ASSERT_EQ(plan.stages, metered ? 5 : 3);
            ASSERT_GE(plan.first[0], 0);
            ASSERT_LT(plan.first[0], plan.stages);
            EXPECT_EQ(plan.first[plan.threads], plan.first[0] + plan.stages);
            for (int g = 0; g < plan.threads; ++g)
                EXPECT_LT(plan.first[g], plan.first[g + 1]) << "thread " << g << " has no stage";
            std::string order;
            for (int i = 0; i < plan.stages; ++i)
                order += Letter(plan.order[i]);
            EXPECT_EQ(order, metered ? "RLFWM" : "RLW");
            // What comes back to the first thread is what follows the writer: the reading starts its run after it.
            EXPECT_EQ(plan.At(plan.first[0] + plan.Returning()), Stage::Read);
            for (int i = 0; i < plan.Returning(); ++i)
                EXPECT_EQ(plan.At(plan.first[0] + i), Stage::Meter);
            // The calling thread's run holds the writer.
            bool writes = false;
            for (int i = plan.first[plan.threads - 1]; i < plan.first[plan.threads]; ++i)
                writes = writes || plan.At(i) == Stage::Write;
            EXPECT_TRUE(writes);
        }
    }
}

} // namespace
