// orvolimit: limits audio files through the OrvoLimiter shared library.
#include "Batch.h"
#include "HostCore.h"
#include "LimiterGains.h"
#include "Outputs.h"
#include "Plot.h"
#include "SoundFiles.h"
#include "Targets.h"
#include "ThreadBudget.h"

#include <CLI/CLI.hpp>
#include <OrvoLimiter.h>
#include <sndfile.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// The signal that is ending the run; set by the handler, read by the jobs' threads.
orvo::CancelFlag g_signal{0};

// Decoders inside libsndfile print their own notes on the C library's stderr stream (mpg123's "Illegal
// Audio-MPEG-Header" lines), and the rule is one clear line per problem. So that stream is pointed at /dev/null
// (glibc lets a program assign stderr) while the tool's own messages go through g_err, the original stream on
// descriptor 2. The descriptor itself stays the user's: what writes to it directly, as the sanitizers' reports
// and the C library's fatal errors do, is seen.
std::FILE* g_err = stderr;

void QuietLibraryMessages()
{
    std::FILE* null = std::fopen("/dev/null", "we");
    if (null != nullptr) stderr = null;
}

// The signals that end the process, handled alike: the unfinished output is removed and the process dies of the
// signal at once, whatever the job's threads are blocked in (a stalled pipe, a slow disk).
constexpr int TERMINATING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

extern "C" void OnSignal(int signal)
{
    g_signal.store(signal);
    orvo::RemoveUnfinishedOutputs();
    constexpr char message[] = "orvolimit: interrupted\n";
    const ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)ignored;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void InstallSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : TERMINATING_SIGNALS)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : TERMINATING_SIGNALS)
        sigaction(signal, &action, nullptr);
    // Past a file-size limit a write should fail and be cleaned up like any other, not kill the process; a reader
    // that went away shows up as a failed write (EPIPE) with a clear message and exit status 2.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

std::string Decibels(double linear)
{
    if (!(linear > 0.0)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof(text), "%+.2f", 20.0 * std::log10(linear));
    return text;
}

std::string JsonNumber(double value)
{
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t n = 0;
    std::uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

// File names are bytes: a byte that is not part of valid UTF-8 is written as the lone surrogate U+DC80+byte
// (Python's "surrogateescape"), so that the JSON stays valid and the name can be recovered exactly.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = Utf8Length(text, i)) {
            out.append(text, i, n);
            i += n;
            continue;
        } else {
            std::snprintf(escape, sizeof(escape), "\\u%04x", 0xDC00 + c);
            out += escape;
        }
        ++i;
    }
    return out + "\"";
}

double DbOrNan(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : NAN;
}

std::string JsonDb(double linear)
{
    return JsonNumber(DbOrNan(linear));
}

std::string JsonLoudness(const char* side, const orvo::LoudnessReport& r)
{
    if (!r.measured) return "";
    const std::string prefix = std::string(", \"") + side;
    return prefix + "_loudness_lufs\": " + JsonNumber(r.integratedLufs) + prefix +
           "_loudness_range_lu\": " + JsonNumber(r.rangeLu) + prefix + "_true_peak_dbtp\": " + JsonDb(r.truePeak);
}

// What a run with --check-true-peak compares: the output's true peak in dBTP.
double TruePeakDb(const orvo::LimitSummary& s)
{
    return s.outputLoudness.truePeak > 0.0 ? 20.0 * std::log10(s.outputLoudness.truePeak) : -HUGE_VAL;
}

void PrintJson(std::FILE* to, const orvo::LimitOptions& options, const orvo::LimitSummary& s, const std::string& check)
{
    const double duration = static_cast<double>(s.frames) / s.sampleRate;
    std::string dropped;
    for (const auto& item : s.metadataDropped)
        dropped += (dropped.empty() ? "" : ", ") + item;
    // A text like metadata_dropped, so that the object stays flat; a warning may hold commas.
    std::string warnings;
    for (const auto& item : s.warnings)
        warnings += (warnings.empty() ? "" : "; ") + item;
    std::fprintf(to,
                 "{\"input\": %s, \"output\": %s, \"output_format\": %s, \"sample_path\": %s, "
                 "\"bypass\": %s, \"latency_compensated\": %s, \"frames\": %lld, \"sample_rate\": %d, "
                 "\"channels\": %d, \"duration_seconds\": %s, \"input_peak_dbfs\": %s, \"output_peak_dbfs\": %s, "
                 "\"max_gain_reduction_db\": %s%s%s, \"clipped_samples\": %lld, \"clamped_samples\": %lld, "
                 "\"metadata_dropped\": %s, \"warnings\": %s%s, \"elapsed_seconds\": %s, \"speed_x_realtime\": %s}\n",
                 JsonString(options.input).c_str(), JsonString(options.output).c_str(),
                 JsonString(orvo::FormatName(s.outputFormat)).c_str(), JsonString(orvo::SamplePathName(s.path)).c_str(),
                 options.bypass ? "true" : "false", options.raw ? "false" : "true", static_cast<long long>(s.frames),
                 s.sampleRate, s.channels, JsonNumber(duration).c_str(), JsonNumber(DbOrNan(s.inputPeak)).c_str(),
                 JsonNumber(DbOrNan(s.outputPeak)).c_str(), JsonNumber(s.maxGainReductionDb).c_str(),
                 JsonLoudness("input", s.inputLoudness).c_str(), JsonLoudness("output", s.outputLoudness).c_str(),
                 static_cast<long long>(s.clippedSamples), static_cast<long long>(s.clampedSamples),
                 JsonString(dropped).c_str(), JsonString(warnings).c_str(), check.c_str(),
                 JsonNumber(s.elapsedSeconds).c_str(), JsonNumber(duration / s.elapsedSeconds).c_str());
}

void PrintJsonError(std::FILE* to, const orvo::HostError& error)
{
    std::fprintf(to, "{\"error\": %s, \"file\": %s}\n", JsonString(error.reason).c_str(),
                 JsonString(error.file).c_str());
}

std::string Lufs(double value)
{
    if (!std::isfinite(value)) return "-inf LUFS";
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f LUFS", value);
    return text;
}

void PrintLoudness(std::FILE* to, const char* side, const orvo::LoudnessReport& r)
{
    if (!r.measured) return;
    std::fprintf(to, "  %-6s loudness %s (range %.1f LU), true peak %s dBTP\n", side, Lufs(r.integratedLufs).c_str(),
                 r.rangeLu, Decibels(r.truePeak).c_str());
}

void PrintSummary(std::FILE* to, const orvo::LimitOptions& options, const orvo::LimitSummary& s)
{
    const double duration = static_cast<double>(s.frames) / s.sampleRate;
    std::fprintf(to, "%s -> %s (%s)\n", options.input.c_str(), options.output.c_str(),
                 orvo::FormatName(s.outputFormat).c_str());
    const char* path = s.path == orvo::SamplePath::Int16   ? "16-bit"
                       : s.path == orvo::SamplePath::Int24 ? "packed 24-bit"
                                                           : "float";
    std::fprintf(to, "  duration        %.3f s (%lld frames, %d Hz, %s, %s path%s)\n", duration,
                 static_cast<long long>(s.frames), s.sampleRate, s.channels == 1 ? "mono" : "stereo", path,
                 options.bypass ? ", bypassed" : "");
    std::fprintf(to, "  input peak      %s dBFS\n", Decibels(s.inputPeak).c_str());
    std::fprintf(to, "  output peak     %s dBFS%s\n", Decibels(s.outputPeak).c_str(),
                 s.outputPeak > 1.0 ? " (above full scale: the float path does not clamp)" : "");
    if (!options.bypass && s.path != orvo::SamplePath::Float)
        std::fprintf(to, "  integer clamp   %lld sample%s held at +-0.99 of full scale (%s dBFS) by the library\n",
                     static_cast<long long>(s.clampedSamples), s.clampedSamples == 1 ? "" : "s",
                     Decibels(orvo::IntegerClampLevel(s.path)).c_str());
    PrintLoudness(to, "input", s.inputLoudness);
    PrintLoudness(to, "output", s.outputLoudness);
    std::fprintf(to, "  gain reduction  %.2f dB at most (below the limiter's %s dB input gain)\n", s.maxGainReductionDb,
                 Decibels(orvo::IdleGain()).c_str());
    const int subtype = s.outputFormat & SF_FORMAT_SUBMASK;
    const std::string kind = s.outputIntegerBits > 0 ? std::to_string(s.outputIntegerBits) + "-bit"
                             : subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE ? "float"
                                                                                         : "lossy";
    // A float output holds what is beyond full scale; an integer one clips it there.
    if (s.clippedSamples > 0)
        std::fprintf(to, "  full scale      %lld sample%s %s in the %s output\n",
                     static_cast<long long>(s.clippedSamples), s.clippedSamples == 1 ? "" : "s",
                     s.outputIntegerBits > 0 ? "clipped to full scale" : "at or beyond full scale", kind.c_str());
    if (!s.metadataDropped.empty()) {
        std::string items;
        for (const auto& item : s.metadataDropped)
            items += (items.empty() ? "" : ", ") + item;
        std::fprintf(
            to,
            "  metadata        dropped (the output's container cannot hold it, or libsndfile did not read it): %s\n",
            items.c_str());
    }
    if (s.elapsedSeconds > 0.0)
        std::fprintf(to, "  speed           %.0fx real time (%.2f s)\n", duration / s.elapsedSeconds, s.elapsedSeconds);
}

// The first of args that would set a part of the limiter's tuning ("--ceiling", "--gain=3"), or "".
std::string TuningOption(const std::vector<std::string>& args)
{
    static const char* const names[] = {"--ceiling", "--threshold", "--gain",      "--input-gain", "--limit",
                                        "--release", "--attack",    "--lookahead", "--hold",       "--makeup"};
    for (const auto& arg : args) {
        const std::string name = arg.substr(0, arg.find('='));
        for (const char* tuning : names)
            if (name == tuning) return name;
    }
    return "";
}

std::mutex g_print;
// Whether a progress line stands on the terminal; printing under g_print clears it first.
std::atomic<bool> g_lineShown{false};

void ClearProgressLine()
{
    if (g_lineShown.exchange(false)) std::fprintf(g_err, "\r%70s\r", "");
}

// Redraws one status line on stderr at most ten times a second, starting only once the job has taken half a
// second, so short runs print nothing.
class ProgressLine {
  public:
    void Update(std::int64_t done, std::int64_t total, int rate)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::lock_guard<std::mutex> lock(g_print);
        g_lineShown = true;
        const double seconds = static_cast<double>(done) / rate;
        if (total > 0) {
            const int percent = static_cast<int>(100 * done / total);
            const int filled = percent * 30 / 100;
            std::fprintf(g_err, "\r[%s%s] %3d%%  %.1f of %.1f s", std::string(filled, '#').c_str(),
                         std::string(30 - filled, ' ').c_str(), percent, seconds, static_cast<double>(total) / rate);
        } else {
            std::fprintf(g_err, "\r%.1f s", seconds);
        }
        std::fflush(g_err);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(g_print);
        ClearProgressLine();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

[[noreturn]] void ExitForSignal()
{
    std::fprintf(g_err, "orvolimit: interrupted\n");
    const int signal = g_signal.load();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// Whether everything printed to to reached it (a full disk, a closed pipe).
bool Flushed(std::FILE* to)
{
    return std::fflush(to) == 0 && std::ferror(to) == 0;
}

// Everything one file's run needs besides its paths.
struct RunSettings {
    orvo::LimitOptions base;
    bool quiet = false;
    bool json = false;
    bool checkTruePeak = false;
    double truePeakLimitDb = 0.0;
    bool targeted = false; // --target-loudness or --preset: each file gets a plan of its own
    orvo::LoudnessTarget target;
    std::optional<orvo::TargetPlan> albumPlan; // --album: one plan for all
};

std::string Caption(const orvo::LimitSummary& s)
{
    char text[256];
    std::snprintf(text, sizeof(text), "max gain reduction %.2f dB   output peak %s dBFS", s.maxGainReductionDb,
                  Decibels(s.outputPeak).c_str());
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

// Runs one file and reports it (summary, JSON line or error) under the print lock; returns its exit status.
int RunOne(const RunSettings& settings, const std::string& input, const std::string& output, const std::string& plot,
           const orvo::CancelFlag* cancel, const orvo::ProgressCallback& progress, orvo::ThreadBudget& budget)
{
    orvo::LimitOptions options = settings.base;
    // Standard output may carry the audio; then the summary and the JSON object go to stderr.
    std::FILE* report = orvo::IsStandardStream(output) ? g_err : stdout;
    options.input = input;
    options.output = output;
    options.keepEnvelope = !plot.empty();
    try {
        std::optional<orvo::TargetPlan> plan = settings.albumPlan;
        if (settings.targeted && !plan) plan = orvo::PlanTarget({input}, settings.target, cancel);
        if (plan) orvo::ApplyTargetPlan(*plan, options);
        const orvo::LimitSummary summary = orvo::LimitFile(options, cancel, progress, &budget);
        if (!plot.empty()) {
            orvo::PlotRequest request;
            request.title = input;
            request.channels = summary.channels;
            request.sampleRate = summary.sampleRate;
            request.ceiling = std::pow(10.0, orvo::CEILING_DBFS / 20.0);
            if (!options.bypass) request.clamp = orvo::IntegerClampLevel(summary.path);
            request.clampName = summary.path == orvo::SamplePath::Int16 ? "16-bit clamp" : "24-bit clamp";
            char line[256];
            std::snprintf(line, sizeof(line), "%s -> %s (%s, %s path)", input.c_str(), output.c_str(),
                          orvo::FormatName(summary.outputFormat).c_str(), orvo::SamplePathName(summary.path));
            request.caption = {line, Caption(summary)};
            orvo::WritePlot(plot, settings.base.force, summary.envelope, request);
        }
        const bool over = settings.checkTruePeak && TruePeakDb(summary) > settings.truePeakLimitDb;
        std::string check;
        if (settings.checkTruePeak) check = std::string(", \"true_peak_over\": ") + (over ? "true" : "false");
        if (plan) check += orvo::TargetJsonFields(*plan);
        std::lock_guard<std::mutex> lock(g_print);
        ClearProgressLine();
        if (!settings.quiet) {
            for (const auto& warning : summary.warnings)
                std::fprintf(g_err, "orvolimit: warning: %s\n", warning.c_str());
        }
        if (settings.json)
            PrintJson(report, options, summary, check);
        else if (!settings.quiet)
            PrintSummary(report, options, summary);
        if (plan && !settings.json && !settings.quiet) std::fputs(orvo::TargetSummaryLines(*plan).c_str(), report);
        if (over)
            std::fprintf(g_err, "orvolimit: error: %s: true peak %s dBTP is above the limit of %+.2f dBTP\n",
                         output.c_str(), Decibels(summary.outputLoudness.truePeak).c_str(), settings.truePeakLimitDb);
        if (!Flushed(report)) {
            std::fprintf(g_err, "orvolimit: error: %s: the output was written, but not its summary: %s\n",
                         report == stdout ? "standard output" : "standard error", std::strerror(errno));
            return orvo::EXIT_FILE_ERROR;
        }
        return over ? orvo::EXIT_TRUE_PEAK : 0;
    } catch (const orvo::Interrupted&) {
        throw;
    } catch (const orvo::UnreachableTarget& e) {
        std::lock_guard<std::mutex> lock(g_print);
        ClearProgressLine();
        std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
        if (settings.json) {
            PrintJsonError(report, e);
            Flushed(report);
        }
        return orvo::EXIT_UNREACHABLE;
    } catch (const std::exception& e) {
        if (cancel != nullptr && cancel->load() != 0) throw orvo::Interrupted();
        const auto* located = dynamic_cast<const orvo::HostError*>(&e);
        const orvo::HostError error = located != nullptr ? *located : orvo::HostError(input, e.what());
        std::lock_guard<std::mutex> lock(g_print);
        ClearProgressLine();
        std::fprintf(g_err, "orvolimit: error: %s\n", error.what());
        if (settings.json) {
            PrintJsonError(report, error);
            Flushed(report);
        }
        return orvo::EXIT_FILE_ERROR;
    }
}

// The names on the command line, checked for what users commonly mean by them; rewrites OUTPUT naming an
// existing folder into the file inside it. Throws CLI::ValidationError or orvo::UsageError.
void CheckFileArguments(std::vector<std::string>& files, const std::string& outputDir, const std::string& container)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!outputDir.empty()) {
        // -o DIR takes a folder; a name like out.wav was meant as OUTPUT.
        if (!fs::is_directory(outputDir, error) &&
            (orvo::NamesKnownContainer(outputDir) || !orvo::UnwritableAudioExtension(outputDir).empty()))
            throw orvo::UsageError("-o " + outputDir + ": -o takes a folder for a batch, and " + outputDir +
                                   " is no folder but an audio file's name; to write one file, name it as OUTPUT (" +
                                   "orvolimit INPUT " + outputDir + "), or make the folder first (mkdir " + outputDir +
                                   ")");
        return;
    }
    if (files.size() > 2)
        throw orvo::UsageError(std::to_string(files.size()) +
                               " files given: a batch names its output folder with -o DIR (orvolimit INPUT... -o "
                               "DIR); one file is limited as INPUT OUTPUT");
    if (files.size() != 2) throw CLI::ValidationError("INPUT and OUTPUT are required (or INPUT... -o DIR)");
    const std::string& input = files[0];
    if (!orvo::IsStandardStream(input) && fs::is_directory(input, error))
        throw orvo::UsageError(input + " is a folder: to limit the audio files under it, use -r with -o DIR (" +
                               "orvolimit -r -o DIR " + input + ")");
    std::string& output = files[1];
    if (orvo::IsStandardStream(output)) return;
    if (fs::is_directory(output, error)) {
        // As cp does: OUTPUT naming a folder writes the input's name inside it, by -o's rule.
        if (orvo::IsStandardStream(input))
            throw orvo::UsageError(output + " is a folder: standard input has no name to write into it; name the " +
                                   "output file");
        output = orvo::OutputInFolder(input, output, container);
    }
    const std::string foreign = orvo::UnwritableAudioExtension(output);
    if (!foreign.empty())
        throw orvo::UsageError(output + ": orvolimit cannot write ." + foreign + " files; name the output with " +
                               "the extension of one of the containers it writes (" + orvo::WritableContainers() +
                               "), e.g. " + output.substr(0, output.size() - foreign.size()) + "flac");
}

// Checks every file's outputs before any work starts, reports each refused one as its run would (an error line,
// and with --json its error object), and returns which were refused.
std::vector<bool> ReportRefusedOutputs(const RunSettings& settings, const std::vector<orvo::BatchItem>& items,
                                       const std::string& trace, bool batch)
{
    std::vector<bool> refused(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        try {
            orvo::CheckRunOutputs({item.input, item.output, item.plot, trace}, settings.base.force, batch);
        } catch (const orvo::HostError& error) {
            refused[i] = true;
            std::fprintf(g_err, "orvolimit: error: %s\n", error.what());
            if (settings.json) PrintJsonError(orvo::IsStandardStream(item.output) ? g_err : stdout, error);
        }
    }
    std::fflush(stdout);
    return refused;
}

// What the run would write, one line (or JSON object) per file that passed the checks; the exit status the run
// would have for the files refused.
int PrintDryRun(const RunSettings& settings, const std::vector<orvo::BatchItem>& items,
                const std::vector<bool>& refused, const std::string& trace)
{
    bool any = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (refused[i]) {
            any = true;
            continue;
        }
        if (settings.json) {
            std::string extra;
            if (!item.plot.empty()) extra += ", \"plot\": " + JsonString(item.plot);
            if (!trace.empty()) extra += ", \"trace\": " + JsonString(trace);
            std::printf("{\"input\": %s, \"output\": %s%s, \"dry_run\": true}\n", JsonString(item.input).c_str(),
                        JsonString(item.output).c_str(), extra.c_str());
        } else {
            std::printf("%s -> %s%s%s%s%s\n", item.input.c_str(), item.output.c_str(),
                        item.plot.empty() ? "" : " (plot ", item.plot.empty() ? "" : (item.plot + ")").c_str(),
                        trace.empty() ? "" : " (trace ", trace.empty() ? "" : (trace + ")").c_str());
        }
    }
    if (!Flushed(stdout)) return orvo::EXIT_FILE_ERROR;
    return any ? orvo::EXIT_FILE_ERROR : 0;
}

} // namespace

int main(int argc, char** argv)
{
    orvo::CurrentUmask(); // read while this is the only thread
    // A batch's jobs make and free their loudness meters' histograms and buffers (about 1 MB) on their own threads;
    // left to glibc, the mmap threshold rises after the first is freed and every thread's arena keeps such buffers.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    CLI::App app{"Limits audio files through the OrvoLimiter stereo lookahead peak limiter.", "orvolimit"};
    RunSettings settings;
    orvo::LimitOptions& options = settings.base;
    std::vector<std::string> files;
    std::string path = "auto";
    std::string container;
    std::string sampleFormat = "keep";
    std::string demo;
    std::string outputDir;
    std::string plot;
    std::string plotDir;
    bool recursive = false;
    bool failFast = false;
    bool dryRun = false;
    bool noMeter = false;
    std::string preset;
    bool album = false;
    // The run's threads, all of them: a batch's workers and every job's stages come from here.
    const int cpus = orvo::ThreadBudget::AvailableCpus();
    int jobs = cpus;

    app.add_option("FILES", files,
                   "INPUT OUTPUT for one file, or INPUT... with -o DIR (audio files libsndfile reads; mono or stereo); "
                   "- as INPUT reads standard input, as OUTPUT writes standard output; an OUTPUT folder gets the "
                   "input's name inside it")
        ->type_name("INPUT [OUTPUT]");
    app.add_option(
           "-o,--output-dir", outputDir,
           "limit every INPUT into DIR under its own name (with -t, that container's extension); DIR is a folder "
           "(a name like out.wav that is no folder is refused)")
        ->type_name("DIR");
    app.add_flag("-r,--recursive", recursive,
                 "an INPUT directory gives the audio files under it (links to folders followed); DIR mirrors its "
                 "tree");
    app.add_option(
           "-j,--jobs", jobs,
           "files limited at once, each on a thread of its own; a file's reading, limiting, metering and writing "
           "overlap on further threads only while CPUs are free (default: the CPUs this process may run "
           "on, " +
               std::to_string(jobs) + ")")
        ->check(CLI::Range(1, 256));
    app.add_flag("--fail-fast", failFast, "stop the batch at the first file that fails");
    app.add_flag("-n,--dry-run", dryRun,
                 "list what would be written (INPUT -> OUTPUT, plot, trace) after the run's own checks, write "
                 "nothing");
    app.add_option("--path", path,
                   "library sample path: auto (16-bit PCM -> 16, 24-bit PCM -> 24, else float), "
                   "16, 24 or float (float input is rounded to the path's integers and clipped at full scale)")
        ->check(CLI::IsMember({"auto", "16", "24", "float"}));
    app.add_flag("--raw", options.raw,
                 "keep the limiter's " + std::to_string(ORVO_LATENCY_FRAMES) +
                     "-frame delay (output = the delayed stream, same length as the input; markers move with it)");
    app.add_flag("--bypass", options.bypass, "run the limiter bypassed, for A/B comparison");
    app.add_flag("-f,--force", options.force, "replace an existing OUTPUT file");
    app.add_option("-t,--container", container,
                   "output container: wav, w64, rf64, aiff, caf, flac, ogg (Vorbis), opus, mp3, au "
                   "(default: from OUTPUT's extension, else the input's)");
    app.add_option("-b,--sample-format", sampleFormat,
                   "output samples: keep (the input's, or the nearest the container holds), 16, 24, 32, float, "
                   "double")
        ->check(CLI::IsMember({"keep", "16", "24", "32", "float", "double"}));
    app.add_option("--quality", options.quality, "lossy outputs (mp3, ogg, opus): 0 smallest to 1 best")
        ->check(CLI::Range(0.0, 1.0))
        ->default_str("0.9");
    app.add_option("--check-true-peak", settings.truePeakLimitDb,
                   "exit with status 3 when an output's true peak is above DBTP (the audio is written all the same)")
        ->type_name("DBTP");
    app.add_flag("--no-meter", noMeter, "skip the loudness and true-peak measurement");
    std::string presetHelp;
    std::vector<std::string> presetNames;
    for (const auto& p : orvo::TargetPresets()) {
        char text[128];
        std::snprintf(text, sizeof(text), "%s%s (%.0f LUFS, %.1f dBTP: %s)", presetHelp.empty() ? "" : ", ", p.name,
                      p.loudnessLufs, p.maxTruePeakDb, p.what);
        presetHelp += text;
        presetNames.emplace_back(p.name);
    }
    app.add_option("--target-loudness", settings.target.loudnessLufs,
                   "bring each output to this integrated loudness (within 0.1 LU) with a gain before the limiter "
                   "and a trim after it; runs the float path; an unreachable target writes nothing (status 4)")
        ->type_name("LUFS")
        ->check(CLI::Range(-70.0, 0.0));
    app.add_option("--max-true-peak", settings.target.maxTruePeakDb,
                   "with a loudness target, the highest true peak an output may have (default: -1 dBTP, or the "
                   "preset's)")
        ->type_name("DBTP")
        ->check(CLI::Range(-20.0, 0.0));
    app.add_option("--preset", preset,
                   "a loudness target by name: " + presetHelp +
                       "; --target-loudness and --max-true-peak override its figures")
        ->type_name("NAME")
        ->check(CLI::IsMember(presetNames));
    app.add_flag("--album", album,
                 "with a loudness target in a batch: one gain and one trim for all the files, from their loudness "
                 "together, so their differences stay");
    app.add_option("--plot", plot, "draw what the limiter did to FILE (.png or .svg, 1600x900); one file only")
        ->type_name("FILE");
    app.add_option("--plot-dir", plotDir, "in a batch, one PNG per file in DIR (its output's name plus .png)")
        ->type_name("DIR");
    app.add_option("--trace", options.trace,
                   "write time, input peak, output peak (dBFS) and gain reduction (dB) per 10 ms to FILE as CSV; "
                   "one file only")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", settings.quiet, "print nothing but errors (and the --json objects)");
    app.add_flag("--json", settings.json,
                 "print each file's summary, or its error, as one JSON object per line on stdout (on stderr when "
                 "OUTPUT is -); a batch ends with a totals object");
    app.add_option("--make-demo", demo, "write a few seconds of loud drums and bass (48 kHz 24-bit WAV) to FILE")
        ->type_name("FILE");
    app.set_version_flag("--version", std::string("orvolimit ") + std::to_string(ORVO_VERSION_MAJOR) + "." +
                                          std::to_string(ORVO_VERSION_MINOR) + "." +
                                          std::to_string(ORVO_VERSION_PATCH) + " (" + sf_version_string() + ")");
    // CLI11 puts the callback's text, a newline and the string together; the idle gain is probed only for --help.
    app.footer([] {
        return "Tuning: fixed in the library, and no option changes it: input gain +4 dB, threshold 0 dBFS after that "
               "gain, attack 5 ms, release 1384 ms towards the ceiling of -0.848 dBFS, 131-frame lookahead. The "
               "ceiling is where the release draws a steady loud signal (a full-scale DC input settles at -0.79 "
               "dBFS), not a bound: short peaks pass it, so on the float path the output and its true peak can pass "
               "0 dBFS. The 16- and 24-bit paths clamp the limited signal at +-0.99 of full scale (-0.09 dBFS); the "
               "samples held there are counted as 'integer clamp' (clamped_samples).\n"
               "Gain reduction: how far the gain the limiter applied fell below the gain it gives quiet audio, its "
               "input gain of " +
               Decibels(orvo::IdleGain()) +
               " dB. So 'gain reduction 0.00 dB' means the audio was only raised by the input gain, never lowered "
               "below it.";
    });
    app.footer("Loudness (LUFS, LU) and true peak (dBTP) are measured after BS.1770-4 on input and output; samples "
               "at or clipped to full scale of an integer output (or at or beyond 1.0 in a float one) are counted "
               "as 'full scale' (clipped_samples).\n"
               "Loudness targets: the input is metered, the limiter runs a few times over it without writing to find "
               "the gain before it (none where a gain alone stays within the true-peak limit), the trim after it "
               "brings the loudness to the target, and the written output is measured again: one more than 0.1 LU "
               "off or over the true-peak limit is not kept (status 2). The search keeps 0.1 dB under the limit.\n"
               "Exit status: 0 success, 1 bad command line, 2 file or processing error (a closed output pipe too; in "
               "a batch: any file failed, the others are still written), 3 an output's true peak is above "
               "--check-true-peak, 4 a --target-loudness out of reach within the true-peak limit (nothing written; "
               "the message names the loudest reachable); a batch that would write one output twice is a bad command "
               "line; killed by "
               "SIGINT, SIGTERM, SIGHUP and the other terminating signals after removing the unfinished outputs.\n"
               "Every output (--trace and --plot too) is checked before any work starts: an existing file without "
               "--force, the input, or a missing folder is refused with status 2, two outputs naming one file with "
               "status 1. OUTPUT with an extension orvolimit cannot write (.m4a, .mp4, .aac) is refused.\n"
               "A file OUTPUT is written to a temporary file beside it (beside a symbolic link's target) and renamed "
               "into place when complete (so are --trace and --plot). A new file gets the permissions the umask gives; "
               "a replaced one (--force) "
               "keeps its mode and, where permitted, its owner. A device, FIFO or - is written into directly; where "
               "that cannot seek (a pipe), WAV, AIFF and CAF cannot be streamed: use au, flac, ogg, opus or mp3. AIFF "
               "and AU refuse audio beyond their 4 GiB size fields; a long WAV becomes RF64. Name a file called - as "
               "./-.");

    bool checkTruePeak = false;
    try {
        app.parse(argc, argv);
        checkTruePeak = app.count("--check-true-peak") > 0;
        if (!container.empty() && orvo::ContainerFromName(container) == 0)
            throw CLI::ValidationError("--container", container + " is not a container orvolimit writes; choose " +
                                                          orvo::WritableContainers());
        if (!demo.empty() && !files.empty()) throw CLI::ValidationError("--make-demo", "takes no INPUT or OUTPUT");
        if (demo.empty()) {
            CheckFileArguments(files, outputDir, container);
            if (!outputDir.empty() && files.empty()) throw CLI::ValidationError("-o DIR needs at least one INPUT");
            if (outputDir.empty() && (recursive || !plotDir.empty()))
                throw CLI::ValidationError(recursive ? "-r" : "--plot-dir", "needs -o DIR");
        }
        if (!plot.empty() && !orvo::IsPlotPath(plot))
            throw CLI::ValidationError("--plot", plot + " is neither .png nor .svg");
        if (checkTruePeak && noMeter)
            throw CLI::ValidationError("--check-true-peak", "needs the meter (drop --no-meter)");
        settings.targeted = app.count("--target-loudness") > 0 || !preset.empty();
        if (!settings.targeted && (app.count("--max-true-peak") > 0 || album))
            throw CLI::ValidationError(album ? "--album" : "--max-true-peak", "needs --target-loudness or --preset");
        if (settings.targeted) {
            if (noMeter) throw CLI::ValidationError("--target-loudness", "needs the meter (drop --no-meter)");
            if (options.bypass) throw CLI::ValidationError("--target-loudness", "needs the limiter (drop --bypass)");
            if (path == "16" || path == "24")
                throw CLI::ValidationError("--target-loudness", "runs the float path (drop --path " + path + ")");
            for (const auto& file : files) {
                if (file == "-" && (&file == &files[0] || !outputDir.empty()))
                    throw CLI::ValidationError("--target-loudness",
                                               "reads the input several times: not standard input");
            }
        }
        if (album && outputDir.empty()) throw CLI::ValidationError("--album", "needs a batch (-o DIR)");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (const std::string tuning = TuningOption(app.remaining()); !tuning.empty()) {
            std::fprintf(g_err,
                         "orvolimit: error: %s: the limiter's tuning is fixed (input gain +4 dB, ceiling -0.848 "
                         "dBFS, attack 5 ms, release 1384 ms); no option sets it\nRun 'orvolimit --help' for "
                         "usage.\n",
                         tuning.c_str());
            return orvo::EXIT_USAGE;
        }
        std::fprintf(g_err, "orvolimit: error: %s\nRun 'orvolimit --help' for usage.\n", e.what());
        return orvo::EXIT_USAGE;
    } catch (const orvo::UsageError& e) {
        std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
        return orvo::EXIT_USAGE;
    }

    options.path = path == "16"      ? orvo::SamplePath::Int16
                   : path == "24"    ? orvo::SamplePath::Int24
                   : path == "float" ? orvo::SamplePath::Float
                                     : orvo::SamplePath::Auto;
    options.container = container.empty() ? 0 : orvo::ContainerFromName(container);
    options.sampleFormat = sampleFormat == "keep" ? 0 : orvo::SampleFormatFromName(sampleFormat);
    options.meter = !noMeter;
    settings.checkTruePeak = checkTruePeak;
    if (const orvo::TargetPreset* chosen = orvo::FindTargetPreset(preset)) {
        if (app.count("--target-loudness") == 0) settings.target.loudnessLufs = chosen->loudnessLufs;
        if (app.count("--max-true-peak") == 0) settings.target.maxTruePeakDb = chosen->maxTruePeakDb;
    }
    if (settings.targeted) options.path = orvo::SamplePath::Float;

    QuietLibraryMessages();
    InstallSignalHandlers();
    if (!demo.empty()) {
        try {
            orvo::MakeDemo(demo, options.force);
            if (!settings.quiet) std::printf("wrote %s\n", demo.c_str());
            return 0;
        } catch (const std::exception& e) {
            if (g_signal.load() != 0) ExitForSignal();
            std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
            return orvo::EXIT_FILE_ERROR;
        }
    }

    std::vector<orvo::BatchItem> items;
    if (outputDir.empty()) {
        items.push_back({files[0], files[1], plot});
    } else {
        orvo::PlanRequest request;
        request.inputs = files;
        request.outputDir = outputDir;
        request.recursive = recursive;
        request.plotDir = plotDir;
        if (!container.empty()) request.extension = container;
        std::vector<std::string> notes;
        int planStatus = 0;
        try {
            items = orvo::PlanBatch(request, &notes);
        } catch (const orvo::PlanError& e) {
            std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
            planStatus = e.status;
        }
        // What the folders held that is passed over, also when the plan failed (it may be why).
        if (!settings.quiet) {
            for (const auto& note : notes)
                std::fprintf(g_err, "orvolimit: warning: %s\n", note.c_str());
        }
        if (planStatus != 0) return planStatus;
        if (items.size() == 1 && !plot.empty()) items[0].plot = plot;
        if (items.size() > 1 && (!plot.empty() || !options.trace.empty())) {
            std::fprintf(g_err, "orvolimit: error: %s takes one file; for a batch use --plot-dir\n",
                         plot.empty() ? "--trace" : "--plot");
            return orvo::EXIT_USAGE;
        }
    }

    if (items.size() == 1) {
        try {
            orvo::CheckOutputClashes({items[0].input, items[0].output, items[0].plot, options.trace});
        } catch (const orvo::UsageError& e) {
            std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
            return orvo::EXIT_USAGE;
        }
    }
    // Every output is checked before any work starts, the same for the dry run: a file that would be refused is
    // reported and not run.
    const std::vector<bool> refused = ReportRefusedOutputs(settings, items, options.trace, !outputDir.empty());
    const int refusedCount = static_cast<int>(std::count(refused.begin(), refused.end(), true));
    if (dryRun) return PrintDryRun(settings, items, refused, options.trace);
    if (outputDir.empty() && refusedCount > 0) return orvo::EXIT_FILE_ERROR;
    if (refusedCount > 0) {
        std::vector<orvo::BatchItem> runnable;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!refused[i]) runnable.push_back(items[i]);
        }
        items = runnable;
    }

    const bool terminal = !settings.quiet && !settings.json && isatty(STDERR_FILENO) != 0;
    orvo::ThreadBudget budget(cpus);
    if (outputDir.empty()) {
        const orvo::ThreadBudget::Claim mainThread = budget.Take(1);
        ProgressLine line;
        orvo::ProgressCallback progress;
        if (terminal)
            progress = [&line](std::int64_t done, std::int64_t total, int rate) { line.Update(done, total, rate); };
        try {
            const int status =
                RunOne(settings, items[0].input, items[0].output, items[0].plot, &g_signal, progress, budget);
            line.Clear();
            if (!items[0].plot.empty()) orvo::ReleaseDrawingCaches();
            return status;
        } catch (const orvo::Interrupted&) {
            line.Clear();
            ExitForSignal();
        }
    }

    if (album) {
        std::vector<std::string> inputs;
        for (const auto& item : items)
            inputs.push_back(item.input);
        try {
            settings.albumPlan = orvo::PlanTarget(inputs, settings.target, &g_signal);
        } catch (const orvo::Interrupted&) {
            ExitForSignal();
        } catch (const orvo::HostError& e) {
            if (g_signal.load() != 0) ExitForSignal();
            std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
            if (settings.json) PrintJsonError(stdout, e);
            return dynamic_cast<const orvo::UnreachableTarget*>(&e) != nullptr ? orvo::EXIT_UNREACHABLE
                                                                               : orvo::EXIT_FILE_ERROR;
        }
    }

    // A batch: the output tree is made as the plan needs it; each file's folder just before it runs.
    orvo::BatchOptions batch;
    // -j files at once, each on a worker holding one of the budget's CPUs; a file's further stages get threads
    // only from the CPUs the workers leave free, so a full batch runs each file on its worker's thread alone.
    batch.jobs = jobs;
    batch.threads = &budget;
    batch.failFast = failFast;
    batch.showProgress = terminal;
    batch.signal = &g_signal;
    batch.progressTo = g_err;
    batch.printLock = &g_print;
    batch.lineShown = &g_lineShown;
    orvo::BatchTotals totals = orvo::RunBatch(
        items, batch,
        [&settings, &budget](const orvo::BatchItem& item, const orvo::CancelFlag* cancel,
                             const orvo::ProgressCallback& progress) {
            std::error_code error;
            for (const std::string* target : {&item.output, &item.plot}) {
                if (target->empty()) continue;
                const std::filesystem::path folder = std::filesystem::path(*target).parent_path();
                if (!folder.empty()) std::filesystem::create_directories(folder, error);
                if (error) {
                    std::lock_guard<std::mutex> lock(g_print);
                    ClearProgressLine();
                    std::fprintf(g_err, "orvolimit: error: %s: %s\n", folder.c_str(), error.message().c_str());
                    if (settings.json)
                        std::printf("{\"error\": %s, \"file\": %s}\n",
                                    JsonString(folder.string() + ": " + error.message()).c_str(),
                                    JsonString(item.input).c_str());
                    return orvo::EXIT_FILE_ERROR;
                }
            }
            return RunOne(settings, item.input, item.output, item.plot, cancel, progress, budget);
        });
    totals.files += refusedCount;
    totals.failed += refusedCount;
    if (totals.interrupted) ExitForSignal();
    if (!plotDir.empty() || !plot.empty()) orvo::ReleaseDrawingCaches();
    if (settings.json) {
        std::printf("{\"totals\": true, \"files\": %d, \"written\": %d, \"failed\": %d, \"true_peak_over\": %d, "
                    "\"not_run\": %d, \"target_out_of_reach\": %d, \"elapsed_seconds\": %s, \"exit_status\": %d}\n",
                    totals.files, totals.written, totals.failed, totals.overTruePeak, totals.notRun, totals.unreachable,
                    JsonNumber(totals.elapsedSeconds).c_str(), totals.ExitStatus());
    } else if (!settings.quiet) {
        std::printf("%d of %d files written", totals.written, totals.files);
        if (totals.failed > 0) std::printf(", %d failed", totals.failed);
        if (totals.overTruePeak > 0) std::printf(", %d over the true-peak limit", totals.overTruePeak);
        if (totals.notRun > 0) std::printf(", %d not run", totals.notRun);
        if (totals.unreachable > 0) std::printf(", %d with the loudness target out of reach", totals.unreachable);
        std::printf(" (%.2f s)\n", totals.elapsedSeconds);
    }
    return totals.ExitStatus();
}
