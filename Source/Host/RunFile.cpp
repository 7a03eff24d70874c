#include "RunFile.h"

#include "Console.h"
#include "FileReport.h"
#include "LimiterGains.h"
#include "Outputs.h"
#include "Plot.h"
#include "SoundFiles.h"
#include "Summary.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace orvo {

namespace {

// What a run with --check-true-peak compares: the output's true peak in dBTP.
double TruePeakDb(const LimitSummary& s)
{
    return s.outputLoudness.truePeak > 0.0 ? 20.0 * std::log10(s.outputLoudness.truePeak) : -HUGE_VAL;
}

void PlotRun(const std::string& plot, const LimitOptions& options, const LimitSummary& summary)
{
    PlotRequest request;
    request.title = options.input;
    request.channels = summary.channels;
    request.sampleRate = summary.sampleRate;
    request.ceiling = std::pow(10.0, CEILING_DBFS / 20.0);
    if (!options.bypass) request.clamp = IntegerClampLevel(summary.path);
    request.clampName = summary.path == SamplePath::Int16 ? "16-bit clamp" : "24-bit clamp";
    char line[256];
    std::snprintf(line, sizeof(line), "%s -> %s (%s, %s path)", options.input.c_str(), options.output.c_str(),
                  FormatName(summary.outputFormat).c_str(), SamplePathName(summary.path));
    request.caption = {line, Caption(summary)};
    WritePlot(plot, options.force, summary.envelope, request);
}

// The finished file's warnings, summary or JSON object, and a true peak over the limit; its exit status.
int ReportRun(const RunSettings& settings, const LimitOptions& options, const LimitSummary& summary,
              const std::optional<TargetPlan>& plan, std::FILE* report)
{
    const bool over = settings.checkTruePeak && TruePeakDb(summary) > settings.truePeakLimitDb;
    frontend::FileReport figures = FileReportOf(options, summary);
    figures.truePeakChecked = settings.checkTruePeak;
    figures.truePeakOver = over;
    if (plan) AddTargetPlan(figures, *plan);
    std::lock_guard<std::mutex> lock(g_print);
    ClearProgressLine();
    if (!settings.quiet) {
        for (const auto& warning : summary.warnings)
            std::fprintf(g_err, "orvolimit: warning: %s\n", warning.c_str());
    }
    if (settings.json)
        PrintJson(report, figures);
    else if (!settings.quiet)
        PrintSummary(report, options, summary);
    if (plan && !settings.json && !settings.quiet) std::fputs(TargetSummaryLines(*plan).c_str(), report);
    if (over)
        std::fprintf(g_err, "orvolimit: error: %s: true peak %s dBTP is above the limit of %+.2f dBTP\n",
                     options.output.c_str(), Decibels(summary.outputLoudness.truePeak).c_str(),
                     settings.truePeakLimitDb);
    if (!Flushed(report)) {
        std::fprintf(g_err, "orvolimit: error: %s: the output was written, but not its summary: %s\n",
                     report == stdout ? "standard output" : "standard error", std::strerror(errno));
        return EXIT_FILE_ERROR;
    }
    return over ? EXIT_TRUE_PEAK : 0;
}

int ReportFailure(const RunSettings& settings, const HostError& error, std::FILE* report, int status)
{
    std::lock_guard<std::mutex> lock(g_print);
    ClearProgressLine();
    std::fprintf(g_err, "orvolimit: error: %s\n", error.what());
    if (settings.json) {
        PrintJsonError(report, error);
        Flushed(report);
    }
    return status;
}

} // namespace

int RunOne(const RunSettings& settings, const std::string& input, const std::string& output, const std::string& plot,
           const CancelFlag* cancel, const ProgressCallback& progress, ThreadBudget& budget,
           const PlanProgressCallback& planProgress, const std::function<void()>& limited)
{
    LimitOptions options = settings.base;
    options.limited = limited;
    // Standard output may carry the audio; then the summary and the JSON object go to stderr.
    std::FILE* report = IsStandardStream(output) ? g_err : stdout;
    options.input = input;
    options.output = output;
    options.keepEnvelope = !plot.empty();
    try {
        std::optional<TargetPlan> plan = settings.albumPlan;
        if (settings.targeted && !plan) plan = PlanTarget({input}, settings.target, cancel, &budget, planProgress);
        if (plan) ApplyTargetPlan(*plan, options);
        const LimitSummary summary = LimitFile(options, cancel, progress, &budget);
        if (!plot.empty()) PlotRun(plot, options, summary);
        return ReportRun(settings, options, summary, plan, report);
    } catch (const Interrupted&) {
        throw;
    } catch (const UnreachableTarget& e) {
        return ReportFailure(settings, e, report, EXIT_UNREACHABLE);
    } catch (const std::bad_alloc&) {
        // A memory limit (ulimit -v): nothing of the output is left, as after any failure.
        if (cancel != nullptr && cancel->load() != 0) throw Interrupted();
        return ReportFailure(settings, HostError(input, "out of memory"), report, EXIT_FILE_ERROR);
    } catch (const std::exception& e) {
        if (cancel != nullptr && cancel->load() != 0) throw Interrupted();
        const auto* located = dynamic_cast<const HostError*>(&e);
        const HostError error = located != nullptr ? *located : HostError(input, e.what());
        return ReportFailure(settings, error, report, EXIT_FILE_ERROR);
    }
}

std::vector<bool> ReportRefusedOutputs(const RunSettings& settings, const std::vector<BatchItem>& items,
                                       const std::string& trace, bool batch)
{
    std::vector<bool> refused(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        try {
            CheckRunOutputs({item.input, item.output, item.plot, trace}, settings.base.force, batch);
        } catch (const HostError& error) {
            refused[i] = true;
            std::fprintf(g_err, "orvolimit: error: %s\n", error.what());
            if (settings.json) PrintJsonError(IsStandardStream(item.output) ? g_err : stdout, error);
        }
    }
    std::fflush(stdout);
    return refused;
}

int PrintDryRun(const RunSettings& settings, const std::vector<BatchItem>& items, const std::vector<bool>& refused,
                const std::string& trace)
{
    bool any = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (refused[i])
            any = true;
        else
            PrintDryRunItem(items[i], trace, settings.json);
    }
    if (!Flushed(stdout)) return EXIT_FILE_ERROR;
    return any ? EXIT_FILE_ERROR : 0;
}

} // namespace orvo
