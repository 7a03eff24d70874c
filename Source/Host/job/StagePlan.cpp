#include "job/StagePlan.h"

#include <algorithm>

namespace orvo::job {

StagePlan PlanStages(int threads, bool metered)
{
    StagePlan plan;
    plan.stages = metered ? 6 : 4;
    plan.threads = std::clamp(threads, 1, metered ? MAX_THREADS : 3);
    // A job runs as fast as its busiest thread. Writing is the largest stage without the meter, the meter the
    // largest with it; reading and limiting together take about what either does. On a 10-minute 24-bit stereo
    // file on two CPUs the writer's thread ran 56 % of the samples with the meter's floats made there, and still
    // 57 % once the samples were decoded in groups; so two threads make the meter's floats and the output's samples
    // on the limiting thread. From three on the meter's floats go with the meter, the output's samples with the
    // writing.
    using enum Stage;
    if (!metered)
        plan.order = {Read, Limit, OutputSamples, Write};
    else if (plan.threads == 2)
        plan.order = {Read, Limit, MeterFloats, OutputSamples, Meter, Write};
    else
        plan.order = {Read, Limit, MeterFloats, Meter, OutputSamples, Write};
    static constexpr int UNMETERED[3][4] = {{0, 4}, {0, 2, 4}, {0, 1, 2, 4}};
    static constexpr int METERED[4][5] = {{0, 6}, {0, 4, 6}, {0, 2, 4, 6}, {0, 1, 2, 4, 6}};
    const int* first = metered ? METERED[plan.threads - 1] : UNMETERED[plan.threads - 1];
    std::copy(first, first + plan.threads + 1, plan.first.begin());
    return plan;
}

} // namespace orvo::job
