// A finished run, and a failed one, as the front-end layer's report records: orvolimit prints them (--json),
// the Python module returns them (limit_file's dict).
#ifndef ORVO_HOST_FILE_REPORT_H
#define ORVO_HOST_FILE_REPORT_H

#include "HostCore.h"
#include "Targets.h"

#include <OrvoFrontEnd.h>

namespace orvo {

frontend::FileReport FileReportOf(const LimitOptions& options, const LimitSummary& summary);
// The target, and the gain and trim the plan found.
void AddTargetPlan(frontend::FileReport& report, const TargetPlan& plan);
// With the closest reachable loudness when error is an UnreachableTarget.
frontend::ErrorReport ErrorReportOf(const HostError& error);

} // namespace orvo

#endif
