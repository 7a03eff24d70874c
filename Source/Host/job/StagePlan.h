// Which of a file job's stages run on which of its threads. A block goes round the stages in order (read, limit,
// the meter's floats, write, the meter, then read again), so each thread takes a run of neighbouring stages and
// hands the block on; the first thread's run may begin before reading, with the stages that finish a block's way
// when it comes back to be read into again.
#ifndef ORVO_HOST_JOB_STAGE_PLAN_H
#define ORVO_HOST_JOB_STAGE_PLAN_H

#include <array>

namespace orvo::job {

// MeterFloats: the block's input and output as the meter's floats, a stage of its own so that the plan can put
// it on the thread with room for it. The writer and the meter only read what the other reads, so the meter may
// come after the writer.
enum class Stage { Read, Limit, MeterFloats, Write, Meter };

inline constexpr int MAX_STAGES = 5;
// One for each of reading, limiting and writing; the meter rides with one of them.
inline constexpr int MAX_THREADS = 3;

struct StagePlan {
    int stages = 0;                        // 3, or 5 with the meter
    int threads = 0;                       // groups, from 1 to 3
    std::array<Stage, MAX_STAGES> order{}; // the stages a block passes, in order, from reading
    // Group g runs the stages at first[g] up to first[g + 1] in order, counted round from the end to the start:
    // first[threads] == first[0] + stages. A first[0] past 0 gives the first group the stages from there to the
    // end, on each block that comes back, before it reads into it.
    std::array<int, MAX_THREADS + 1> first{};

    // Whether the meter decodes the blocks' packed bytes into its own buffer itself, or the meter's floats stage
    // makes floats in the block for it to copy (where that stage's thread has more room than the meter's).
    bool meterDecodes = true;

    Stage At(int position) const { return order[static_cast<unsigned>(position % stages)]; }
    // The stages the first group runs on a block that comes back.
    int Returning() const { return first[0] == 0 ? 0 : stages - first[0]; }
};

// threads: what the job has, the calling thread included (clamped to what the plan can use). The calling thread
// runs the last group, the writer's.
StagePlan PlanStages(int threads, bool metered);

} // namespace orvo::job

#endif
