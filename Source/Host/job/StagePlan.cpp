#include "job/StagePlan.h"

#include <algorithm>

namespace orvo::job {

StagePlan PlanStages(int threads, bool metered)
{
    StagePlan plan;
    plan.stages = metered ? 5 : 3;
    plan.threads = std::clamp(threads, 1, MAX_THREADS);
    if (metered)
        plan.order = {Stage::Read, Stage::Limit, Stage::MeterFloats, Stage::Write, Stage::Meter};
    else
        plan.order = {Stage::Read, Stage::Limit, Stage::Write, Stage::Write, Stage::Write};
    // A job runs as fast as its busiest thread. Writing is the largest stage without the meter, limiting with
    // all three threads; the meter is the largest of the others. On a 10-minute 24-bit stereo file on two CPUs
    // the writer's thread ran 56 % of the samples with the meter's floats made there, so two threads make them on
    // the limiting thread. Three threads meter a block on the reading thread when it comes back to be read into
    // (reading and metering together take about what limiting does): a fourth thread of the meter's own cost a
    // wake-up per block, as much CPU as the meter's copying and floats together.
    static constexpr int UNMETERED[3][4] = {{0, 3}, {0, 2, 3}, {0, 1, 2, 3}};
    static constexpr int METERED[3][4] = {{0, 5}, {0, 3, 5}, {4, 6, 7, 9}};
    // Two threads also make the meter's floats on the limiting thread, in the block: the meter decoding them
    // itself (the raw input's bytes too) made the writing thread the busier (perf on two CPUs: about 600 ms
    // against the limiting thread's 450).
    plan.meterDecodes = !metered || plan.threads != 2;
    const int* first = metered ? METERED[plan.threads - 1] : UNMETERED[plan.threads - 1];
    std::copy(first, first + plan.threads + 1, plan.first.begin());
    return plan;
}

} // namespace orvo::job
