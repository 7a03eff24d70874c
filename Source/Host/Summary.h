// What orvolimit prints about its runs on stdout: each file's text summary or JSON object (the front-end
// layer's schema), a failed file's JSON error, the dry run's list and a batch's totals.
#ifndef ORVO_HOST_SUMMARY_H
#define ORVO_HOST_SUMMARY_H

#include "Batch.h"
#include "HostCore.h"

#include <OrvoFrontEnd.h>

#include <cstdio>
#include <string>

namespace orvo {

// "+1.25", or "-inf" for silence.
std::string Decibels(double linear);
// "-14.0 LUFS", or "-inf LUFS".
std::string Lufs(double value);

void PrintSummary(std::FILE* to, const LimitOptions& options, const LimitSummary& summary);
// The figures line under a plot's title.
std::string Caption(const LimitSummary& summary);

// One JSON object and a newline.
void PrintJson(std::FILE* to, const frontend::FileReport& report);
void PrintJsonError(std::FILE* to, const HostError& error);

// One file the dry run would write (stdout).
void PrintDryRunItem(const BatchItem& item, const std::string& trace, bool json);
// The batch's last line (stdout).
void PrintTotals(const BatchTotals& totals, bool json);

} // namespace orvo

#endif
