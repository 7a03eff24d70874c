/*
 * Turns the figures of finished or planned runs into output, either as aligned text lines or as
 * one JSON object per line. The text path formats levels through Decibels and Lufs and leaves out
 * lines that have nothing to tell. The JSON path hands a struct and a constexpr field table to
 * frontend::JsonObject; the dry-run and totals structs and tables are private here, while those
 * for files and errors come from the front-end layer. Nothing is kept between calls, so the
 * printers can be called in any order.
 */
#include "Summary.h"

#include "FileReport.h"
#include "LimiterGains.h"

#include <sndfile.h>

#include <cmath>

namespace orvo {

namespace {

// The side is padded to six characters so that the input line's figures stand under the output
// line's.
void PrintLoudness(std::FILE* to, const char* side, const LoudnessReport& r)
{
    if (!r.measured) return;
    std::fprintf(to, "  %-6s loudness %s (range %.1f LU), true peak %s dBTP\n", side, Lufs(r.integratedLufs).c_str(),
                 r.rangeLu, Decibels(r.truePeak).c_str());
}

// A float output holds what is beyond full scale; an integer one clips it there.
void PrintFullScale(std::FILE* to, const LimitSummary& s)
{
    if (s.clippedSamples <= 0) return;
    // The mask strips the container and byte-order bits, leaving the sample encoding to compare.
    const int subtype = s.outputFormat & SF_FORMAT_SUBMASK;
    // A known bit depth decides first, so 24 gives "24-bit"; without one, float and double
    // encodings give "float" and whatever remains counts as lossy.
    const std::string kind = s.outputIntegerBits > 0 ? std::to_string(s.outputIntegerBits) + "-bit"
                             : subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE ? "float"
                                                                                         : "lossy";
    std::fprintf(to, "  full scale      %lld sample%s %s in the %s output\n", static_cast<long long>(s.clippedSamples),
                 s.clippedSamples == 1 ? "" : "s",
                 s.outputIntegerBits > 0 ? "clipped to full scale" : "at or beyond full scale", kind.c_str());
}

// PrintDryRunItem fills this by position, so the member order must match its initialiser; dryRun
// is left out there and keeps its default of true.
struct DryRunReport {
    std::string input;
    std::string output;
    bool hasPlot = false;
    std::string plot;
    bool hasTrace = false;
    std::string trace;
    bool dryRun = true;
};

// plot and trace also name the flag that says whether a path was given.
constexpr frontend::ReportField<DryRunReport> DRY_RUN_FIELDS[] = {
    {"input", frontend::FieldKind::FileName, &DryRunReport::input},
    {"output", frontend::FieldKind::FileName, &DryRunReport::output},
    {"plot", frontend::FieldKind::FileName, &DryRunReport::plot, "", &DryRunReport::hasPlot},
    {"trace", frontend::FieldKind::FileName, &DryRunReport::trace, "", &DryRunReport::hasTrace},
    {"dry_run", frontend::FieldKind::Flag, &DryRunReport::dryRun},
};

// PrintTotals fills this by position too: swapping two counts here would still compile and report
// them under each other's names.
struct TotalsReport {
    bool totals = true; // tells this object from the files' ones
    std::int64_t files = 0;
    std::int64_t written = 0;
    std::int64_t failed = 0;
    std::int64_t truePeakOver = 0;
    std::int64_t notRun = 0;
    std::int64_t targetOutOfReach = 0;
    double elapsedSeconds = 0.0;
    std::int64_t exitStatus = 0;
};

constexpr frontend::ReportField<TotalsReport> TOTALS_FIELDS[] = {
    {"totals", frontend::FieldKind::Flag, &TotalsReport::totals},
    {"files", frontend::FieldKind::Count, &TotalsReport::files},
    {"written", frontend::FieldKind::Count, &TotalsReport::written},
    {"failed", frontend::FieldKind::Count, &TotalsReport::failed},
    {"true_peak_over", frontend::FieldKind::Count, &TotalsReport::truePeakOver},
    {"not_run", frontend::FieldKind::Count, &TotalsReport::notRun},
    {"target_out_of_reach", frontend::FieldKind::Count, &TotalsReport::targetOutOfReach},
    {"elapsed_seconds", frontend::FieldKind::Number, &TotalsReport::elapsedSeconds, "s"},
    {"exit_status", frontend::FieldKind::Count, &TotalsReport::exitStatus},
};

// A field kind that does not suit its member's type stops the build here.
static_assert(frontend::KindsFitMembers(DRY_RUN_FIELDS) && frontend::KindsFitMembers(TOTALS_FIELDS));

} // namespace

// Takes an amplitude ratio, not a power: 1.0 gives "+0.00" and 0.5 gives "-6.02". The caller adds
// the unit, since the same text serves dB, dBFS and dBTP.
std::string Decibels(double linear)
{
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    if (!(linear > 0.0)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof(text), "%+.2f", 20.0 * std::log10(linear));
    return text;
}

// Unlike Decibels, this puts the unit in the text, so callers' format strings must not add it
// again.
std::string Lufs(double value)
{
    if (!std::isfinite(value)) return "-inf LUFS";
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f LUFS", value);
    return text;
}

void PrintSummary(std::FILE* to, const LimitOptions& options, const LimitSummary& s)
{
    // The cast comes first to keep the fraction: 66150 frames at 44100 Hz make 1.5 s. The sample
    // rate must not be zero.
    const double duration = static_cast<double>(s.frames) / s.sampleRate;
    std::fprintf(to, "%s -> %s (%s)\n", options.input.c_str(), options.output.c_str(),
                 FormatName(s.outputFormat).c_str());
    const char* path = s.path == SamplePath::Int16 ? "16-bit" : s.path == SamplePath::Int24 ? "packed 24-bit" : "float";
    std::fprintf(to, "  duration        %.3f s (%lld frames, %d Hz, %s, %s path%s)\n", duration,
                 static_cast<long long>(s.frames), s.sampleRate, s.channels == 1 ? "mono" : "stereo", path,
                 options.bypass ? ", bypassed" : "");
    std::fprintf(to, "  input peak      %s dBFS\n", Decibels(s.inputPeak).c_str());
    // The peak is linear with full scale at 1.0, so 1.2 prints as +1.58 dBFS with the note.
    std::fprintf(to, "  output peak     %s dBFS%s\n", Decibels(s.outputPeak).c_str(),
                 s.outputPeak > 1.0 ? " (above full scale: the float path does not clamp)" : "");
    // Shown even when the count is zero, so that the clamp level of an integer path is still
    // stated.
    if (!options.bypass && s.path != SamplePath::Float)
        std::fprintf(to, "  integer clamp   %lld sample%s held at +-0.99 of full scale (%s dBFS) by the library\n",
                     static_cast<long long>(s.clampedSamples), s.clampedSamples == 1 ? "" : "s",
                     Decibels(IntegerClampLevel(s.path)).c_str());
    PrintLoudness(to, "input", s.inputLoudness);
    PrintLoudness(to, "output", s.outputLoudness);
    std::fprintf(to, "  gain reduction  %.2f dB at most (below the limiter's %s dB input gain)\n", s.maxGainReductionDb,
                 Decibels(IdleGain()).c_str());
    PrintFullScale(to, s);
    if (!s.metadataDropped.empty())
        std::fprintf(
            to,
            "  metadata        dropped (the output's container cannot hold it, or libsndfile did not read it): %s\n",
            frontend::JoinTexts(s.metadataDropped, ", ").c_str());
    // The guard keeps the division from a zero time; 180 s of audio done in 1.5 s reads 120x.
    if (s.elapsedSeconds > 0.0)
        std::fprintf(to, "  speed           %.0fx real time (%.2f s)\n", duration / s.elapsedSeconds, s.elapsedSeconds);
}

std::string Caption(const LimitSummary& s)
{
    char text[256];
    std::snprintf(text, sizeof(text), "max gain reduction %.2f dB   output peak %s dBFS", s.maxGainReductionDb,
                  Decibels(s.outputPeak).c_str());
    // Copied out before the same buffer is reused for the loudness part.
    std::string line = text;
    if (s.outputLoudness.measured) {
        std::snprintf(text, sizeof(text), "   loudness %s -> %s   true peak %s -> %s dBTP",
                      Lufs(s.inputLoudness.integratedLufs).c_str(), Lufs(s.outputLoudness.integratedLufs).c_str(),
                      Decibels(s.inputLoudness.truePeak).c_str(), Decibels(s.outputLoudness.truePeak).c_str());
        line += text;
    }
    if (s.clampedSamples > 0) line += "   " + std::to_string(s.clampedSamples) + " samples at the integer clamp";
    if (s.clippedSamples > 0) line += "   " + std::to_string(s.clippedSamples) + " samples at full scale";
    return line;
}

void PrintJson(std::FILE* to, const frontend::FileReport& report)
{
    std::fprintf(to, "%s\n", frontend::JsonObject(frontend::FILE_REPORT_FIELDS, report).c_str());
}

void PrintJsonError(std::FILE* to, const HostError& error)
{
    std::fprintf(to, "%s\n", frontend::JsonObject(frontend::ERROR_REPORT_FIELDS, ErrorReportOf(error)).c_str());
}

void PrintDryRunItem(const BatchItem& item, const std::string& trace, bool json)
{
    if (json) {
        // An empty path means none was asked for, so the flags come from the strings themselves.
        const DryRunReport report{item.input, item.output, !item.plot.empty(), item.plot, !trace.empty(), trace};
        std::printf("%s\n", frontend::JsonObject(DRY_RUN_FIELDS, report).c_str());
        return;
    }
    // The joined strings are temporaries that live until the end of this statement, so their
    // pointers hold for the whole printf call. With a plot only, the line reads like "a.wav ->
    // b.wav (plot b.png)".
    std::printf("%s -> %s%s%s%s%s\n", item.input.c_str(), item.output.c_str(), item.plot.empty() ? "" : " (plot ",
                item.plot.empty() ? "" : (item.plot + ")").c_str(), trace.empty() ? "" : " (trace ",
                trace.empty() ? "" : (trace + ")").c_str());
}

void PrintTotals(const BatchTotals& totals, bool json)
{
    if (json) {
        // The order follows TotalsReport's members, with true for the marker. The exit status
        // appears in this form only, not in the text line.
        const TotalsReport report{
            true,          totals.files,       totals.written,        totals.failed,      totals.overTruePeak,
            totals.notRun, totals.unreachable, totals.elapsedSeconds, totals.ExitStatus()};
        std::printf("%s\n", frontend::JsonObject(TOTALS_FIELDS, report).c_str());
        return;
    }
    // The line is built in pieces, and a count of zero adds none: 3 written of 5 with 2 failed
    // gives "3 of 5 files written, 2 failed (1.20 s)".
    std::printf("%d of %d files written", totals.written, totals.files);
    if (totals.failed > 0) std::printf(", %d failed", totals.failed);
    if (totals.overTruePeak > 0) std::printf(", %d over the true-peak limit", totals.overTruePeak);
    if (totals.notRun > 0) std::printf(", %d not run", totals.notRun);
    if (totals.unreachable > 0) std::printf(", %d with the loudness target out of reach", totals.unreachable);
    std::printf(" (%.2f s)\n", totals.elapsedSeconds);
}

} // namespace orvo
