// Which of a file job's stages run on which of its threads. A block passes the stages in order (read, limit, the
// meter's floats and the meter when there is one, write), so each thread takes a run of neighbouring stages and
// hands the block on.
#ifndef ORVO_HOST_JOB_STAGE_PLAN_H
#define ORVO_HOST_JOB_STAGE_PLAN_H

#include <array>

namespace orvo::job {

// MeterFloats: the block's input and output as the meter's floats, a stage of its own so that the plan can put
// it on the thread with room for it.
enum class Stage { Read, Limit, MeterFloats, Meter, Write };

inline constexpr int MAX_STAGES = 5;
// One for each of reading, limiting, metering and writing.
inline constexpr int MAX_THREADS = 4;

struct StagePlan {
    int stages = 0;                           // 3, or 5 with the meter
    int threads = 0;                          // groups, from 1 to 3 (4 with the meter)
    std::array<Stage, MAX_STAGES> order{};    // the stages a block passes, in order
    std::array<int, MAX_THREADS + 1> first{}; // first[g]: group g's first stage in order; first[threads] == stages
};

// threads: what the job has, the calling thread included (clamped to what the plan can use). The calling thread
// runs the last group, the writer's.
StagePlan PlanStages(int threads, bool metered);

} // namespace orvo::job

#endif
