// Delivery targets: the gain before the limiter and the trim after it that bring a file (or an album of files) to
// an integrated loudness with its true peak at most a limit, found by metering the input and a few limiter passes
// that write nothing. The limiter's own tuning stays as it is.
#ifndef ORVO_HOST_TARGETS_H
#define ORVO_HOST_TARGETS_H

#include "HostCore.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvo {

struct LoudnessTarget {
    double loudnessLufs = -14.0;
    double maxTruePeakDb = -1.0;
};

// A common delivery standard, by name.
struct TargetPreset {
    const char* name;
    double loudnessLufs;
    double maxTruePeakDb;
    const char* what;
};

std::span<const TargetPreset> TargetPresets();
// nullptr when no preset has this name.
const TargetPreset* FindTargetPreset(const std::string& name);

// How far from the target the written output's integrated loudness may be.
inline constexpr double TARGET_TOLERANCE_LU = 0.1;

// The plan for one file or one album, and what it predicts for the output.
struct TargetPlan {
    LoudnessTarget target;
    double inputGainDb = 0.0;  // before the limiter (on top of its own input gain)
    double outputTrimDb = 0.0; // after it
    double inputLoudnessLufs = 0.0;
    double inputTruePeakDb = 0.0;
    double predictedLoudnessLufs = 0.0; // the output's, from the limiter pass at inputGainDb
    double predictedTruePeakDb = 0.0;
    int limiterPasses = 0; // passes that ran the limiter without writing (0: the gain alone does it)
    bool album = false;
    LoudnessReport input; // the first pass's figures (an album's: all its files as one)
};

// The target lies above the loudest output the limiter reaches with its true peak at most the limit (or the input
// is silent, or shorter than one 400 ms block, and has no integrated loudness). Nothing has been written.
struct UnreachableTarget : HostError {
    UnreachableTarget(const std::string& fileName, const std::string& why, double closest)
        : HostError(fileName, why), closestLufs(closest)
    {
    }
    double closestLufs; // the loudest reachable within the limit; -inf when none
};

// Where the planning is, for a progress line: pass 1 meters the input, each later one runs the limiter at a few
// gains side by side.
struct PlanProgress {
    int pass = 0;  // from 1
    int gains = 0; // the gains this pass tries; 0: the input's meter pass
    int file = 0;  // from 0, of files (an album's)
    int files = 0;
    std::int64_t done = 0;  // frames of this file read
    std::int64_t total = 0; // -1 when its header does not say
    int sampleRate = 0;
};
// Called on the planning thread after each chunk read.
using PlanProgressCallback = std::function<void(const PlanProgress&)>;

// The progress line's text for where ("target: limiter pass 2 (4 gains)  37%").
std::string PlanProgressText(const PlanProgress& where);

// Finds the gain and trim for these inputs, metered as one stream (an album: one gain and one trim for all, so
// their differences stay). Reads each input a few times (not a pipe), deterministically: the same files and
// target give the same plan whatever the threads or the timing. Each limiter pass decodes the input once and
// feeds a few gains' limiters and meters, on threads taken from budget while it has CPUs free and threads start
// (null: a budget of the process's CPUs for this alone; the calling thread counts as one of them). Throws
// UnreachableTarget, HostError (a file that cannot be read; an album whose files differ in sample rate or
// channels) or Interrupted.
TargetPlan PlanTarget(const std::vector<std::string>& inputs, const LoudnessTarget& target,
                      const CancelFlag* cancel = nullptr, ThreadBudget* budget = nullptr,
                      const PlanProgressCallback& progress = {});

// Sets options up to run the plan: its gain and trim on the float path, and a check of the written output (its
// true peak at most the limit; for one file, its loudness within TARGET_TOLERANCE_LU of the target) that fails the
// file, before anything is renamed into place, when it does not hold.
void ApplyTargetPlan(const TargetPlan& plan, LimitOptions& options);

// The plan's lines of the text summary (its --json fields: FileReport.h).
std::string TargetSummaryLines(const TargetPlan& plan);

} // namespace orvo

#endif
