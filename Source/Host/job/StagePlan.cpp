#include "job/StagePlan.h"

#include <algorithm>

namespace orvo::job {

StagePlan PlanStages(int threads, bool metered)
{
    StagePlan plan;
    plan.stages = metered ? 5 : 3;
    plan.threads = std::clamp(threads, 1, metered ? MAX_THREADS : 3);
    if (metered)
        plan.order = {Stage::Read, Stage::Limit, Stage::MeterFloats, Stage::Meter, Stage::Write};
    else
        plan.order = {Stage::Read, Stage::Limit, Stage::Write, Stage::Write, Stage::Write};
    // A job runs as fast as its busiest thread. Writing is the largest stage without the meter, the meter the
    // largest with it; reading and limiting together take about what either does. On a 10-minute 24-bit stereo
    // file on two CPUs the writer's thread ran 56 % of the samples with the meter's floats made there, so two
    // threads make them on the limiting thread; from three on they go with the meter.
    static constexpr int UNMETERED[3][4] = {{0, 3}, {0, 2, 3}, {0, 1, 2, 3}};
    static constexpr int METERED[4][5] = {{0, 5}, {0, 3, 5}, {0, 2, 4, 5}, {0, 1, 2, 4, 5}};
    const int* first = metered ? METERED[plan.threads - 1] : UNMETERED[plan.threads - 1];
    std::copy(first, first + plan.threads + 1, plan.first.begin());
    return plan;
}

} // namespace orvo::job
