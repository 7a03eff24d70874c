// Which of a file job's stages run on which of its threads. A block passes the stages in order (read, limit,
// meter when there is one, write), so each thread takes a run of neighbouring stages and hands the block on.
#ifndef ORVO_HOST_STAGEPLAN_H
#define ORVO_HOST_STAGEPLAN_H

#include <array>

namespace orvo {

enum class Stage { Read, Limit, Meter, Write };

constexpr int MAX_STAGES = 4;

struct StagePlan {
    int stages = 0;                          // 3, or 4 with the meter
    int threads = 0;                         // groups, from 1 to stages
    std::array<Stage, MAX_STAGES> order{};   // the stages a block passes, in order
    std::array<int, MAX_STAGES + 1> first{}; // first[g]: group g's first stage in order; first[threads] == stages
};

// threads: what the job has, the calling thread included (clamped to 1..stages). The calling thread runs the
// last group, the writer's.
StagePlan PlanStages(int threads, bool metered);

} // namespace orvo

#endif
