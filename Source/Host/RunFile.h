// orvolimit's run of one file: its loudness plan, the job, its plot, and its report (summary, JSON object or
// error) printed whole under the print lock; and the checks of every output before any run starts.
#ifndef ORVO_HOST_RUN_FILE_H
#define ORVO_HOST_RUN_FILE_H

#include "Batch.h"
#include "HostCore.h"
#include "Targets.h"
#include "ThreadBudget.h"

#include <optional>
#include <string>
#include <vector>

namespace orvo {

// Everything one file's run needs besides its paths.
struct RunSettings {
    LimitOptions base;
    bool quiet = false;
    bool json = false;
    bool checkTruePeak = false;
    double truePeakLimitDb = 0.0;
    bool targeted = false; // --target-loudness or --preset: each file gets a plan of its own
    LoudnessTarget target;
    std::optional<TargetPlan> albumPlan; // --album: one plan for all
};

// Runs one file and reports it; returns its exit status. Throws Interrupted when cancel was set.
int RunOne(const RunSettings& settings, const std::string& input, const std::string& output, const std::string& plot,
           const CancelFlag* cancel, const ProgressCallback& progress, ThreadBudget& budget,
           const PlanProgressCallback& planProgress = {}, const std::function<void()>& limited = {});

// Checks every file's outputs before any work starts, reports each refused one as its run would (an error line,
// and with --json its error object), and returns which were refused.
std::vector<bool> ReportRefusedOutputs(const RunSettings& settings, const std::vector<BatchItem>& items,
                                       const std::string& trace, bool batch);

// What the run would write, one line (or JSON object) per file that passed the checks; returns the exit status
// the run would have for the files refused.
int PrintDryRun(const RunSettings& settings, const std::vector<BatchItem>& items, const std::vector<bool>& refused,
                const std::string& trace);

} // namespace orvo

#endif
