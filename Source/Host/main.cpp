// orvolimit: limits audio files through the OrvoLimiter shared library.
#include "Batch.h"
#include "HostCore.h"
#include "LimiterGains.h"
#include "Plot.h"
#include "SoundFiles.h"

#include <CLI/CLI.hpp>
#include <OrvoLimiter.h>
#include <sndfile.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_signal = 0;

// The tool's own messages go to the original standard error; the descriptor 2 itself is pointed at /dev/null
// while the job runs, because decoders inside libsndfile print their own notes there (mpg123's "Illegal
// Audio-MPEG-Header" lines) and the rule is one clear line per problem.
int g_errFd = STDERR_FILENO;
std::FILE* g_err = stderr;

void QuietLibraryMessages()
{
    const int original = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (original < 0 || null < 0) return;
    std::FILE* err = fdopen(original, "w");
    if (err == nullptr || dup2(null, STDERR_FILENO) < 0) return;
    close(null);
    fcntl(original, F_SETFD, FD_CLOEXEC);
    std::setvbuf(err, nullptr, _IONBF, 0);
    g_errFd = original;
    g_err = err;
}

// The signals that end the process, handled alike: the unfinished output is removed and the process dies of the
// signal at once, whatever the job's threads are blocked in (a stalled pipe, a slow disk).
constexpr int TERMINATING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

extern "C" void OnSignal(int signal)
{
    g_signal = signal;
    orvo::RemoveUnfinishedOutputs();
    constexpr char message[] = "orvolimit: interrupted\n";
    const ssize_t ignored = write(g_errFd, message, sizeof(message) - 1);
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
    std::fprintf(to,
                 "{\"input\": %s, \"output\": %s, \"output_format\": %s, \"sample_path\": %s, "
                 "\"bypass\": %s, \"latency_compensated\": %s, \"frames\": %lld, \"sample_rate\": %d, "
                 "\"channels\": %d, \"duration_seconds\": %s, \"input_peak_dbfs\": %s, \"output_peak_dbfs\": %s, "
                 "\"max_gain_reduction_db\": %s%s%s, \"clipped_samples\": %lld, \"metadata_dropped\": %s%s, "
                 "\"elapsed_seconds\": %s, \"speed_x_realtime\": %s}\n",
                 JsonString(options.input).c_str(), JsonString(options.output).c_str(),
                 JsonString(orvo::FormatName(s.outputFormat)).c_str(), JsonString(orvo::SamplePathName(s.path)).c_str(),
                 options.bypass ? "true" : "false", options.raw ? "false" : "true", static_cast<long long>(s.frames),
                 s.sampleRate, s.channels, JsonNumber(duration).c_str(), JsonNumber(DbOrNan(s.inputPeak)).c_str(),
                 JsonNumber(DbOrNan(s.outputPeak)).c_str(), JsonNumber(s.maxGainReductionDb).c_str(),
                 JsonLoudness("input", s.inputLoudness).c_str(), JsonLoudness("output", s.outputLoudness).c_str(),
                 static_cast<long long>(s.clippedSamples), JsonString(dropped).c_str(), check.c_str(),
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
    std::fprintf(to, "  output peak     %s dBFS\n", Decibels(s.outputPeak).c_str());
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
        std::fprintf(to, "  metadata        dropped (the output's container cannot hold it): %s\n", items.c_str());
    }
    if (s.elapsedSeconds > 0.0)
        std::fprintf(to, "  speed           %.0fx real time (%.2f s)\n", duration / s.elapsedSeconds, s.elapsedSeconds);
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
        shown_ = true;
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
        if (shown_) std::fprintf(g_err, "\r%60s\r", "");
        shown_ = false;
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

[[noreturn]] void ExitForSignal()
{
    std::fprintf(g_err, "orvolimit: interrupted\n");
    const int signal = g_signal;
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
};

std::mutex g_print;
// Whether the batch's progress line stands on the terminal; printing under g_print clears it first.
std::atomic<bool> g_lineShown{false};

void ClearProgressLine()
{
    if (g_lineShown.exchange(false)) std::fprintf(g_err, "\r%70s\r", "");
}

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
    if (s.clippedSamples > 0) line += "   " + std::to_string(s.clippedSamples) + " samples at full scale";
    return line;
}

// Runs one file and reports it (summary, JSON line or error) under the print lock; returns its exit status.
int RunOne(const RunSettings& settings, const std::string& input, const std::string& output, const std::string& plot,
           const volatile std::sig_atomic_t* cancel, const orvo::ProgressCallback& progress)
{
    orvo::LimitOptions options = settings.base;
    // Standard output may carry the audio; then the summary and the JSON object go to stderr.
    std::FILE* report = orvo::IsStandardStream(output) ? g_err : stdout;
    options.input = input;
    options.output = output;
    options.keepEnvelope = !plot.empty();
    try {
        const orvo::LimitSummary summary = orvo::LimitFile(options, cancel, progress);
        if (!plot.empty()) {
            orvo::PlotRequest request;
            request.title = input;
            request.channels = summary.channels;
            request.sampleRate = summary.sampleRate;
            request.ceiling = orvo::MeasureCeiling(summary.path);
            char line[256];
            std::snprintf(line, sizeof(line), "%s -> %s (%s, %s path)", input.c_str(), output.c_str(),
                          orvo::FormatName(summary.outputFormat).c_str(), orvo::SamplePathName(summary.path));
            request.caption = {line, Caption(summary)};
            orvo::WritePlot(plot, summary.envelope, request);
        }
        const bool over = settings.checkTruePeak && TruePeakDb(summary) > settings.truePeakLimitDb;
        std::string check;
        if (settings.checkTruePeak) check = std::string(", \"true_peak_over\": ") + (over ? "true" : "false");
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
    } catch (const std::exception& e) {
        if (cancel != nullptr && *cancel != 0) throw orvo::Interrupted();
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
    const unsigned cpus = std::thread::hardware_concurrency();
    int jobs = cpus > 0 ? static_cast<int>(cpus) : 1;

    app.add_option("FILES", files,
                   "INPUT OUTPUT for one file, or INPUT... with -o DIR (audio files libsndfile reads; mono or stereo); "
                   "- as INPUT reads standard input, as OUTPUT writes standard output")
        ->type_name("INPUT [OUTPUT]");
    app.add_option("-o,--output-dir", outputDir,
                   "limit every INPUT into DIR under its own name (with -t, that container's extension)")
        ->type_name("DIR");
    app.add_flag("-r,--recursive", recursive,
                 "an INPUT directory gives the audio files under it; DIR mirrors its tree");
    app.add_option("-j,--jobs", jobs,
                   "files limited at once (default: the number of CPUs, " + std::to_string(jobs) + ")")
        ->check(CLI::Range(1, 256));
    app.add_flag("--fail-fast", failFast, "stop the batch at the first file that fails");
    app.add_flag("-n,--dry-run", dryRun, "list what would be written (INPUT -> OUTPUT), write nothing");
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
    app.footer("Gain reduction: how far the gain the limiter applied fell below the gain it gives quiet audio, its "
               "input gain of " +
               Decibels(orvo::IdleGain()) +
               " dB. So 'gain reduction 0.00 dB' means the audio was only raised by the input gain, never lowered "
               "below it.\n"
               "Loudness (LUFS, LU) and true peak (dBTP) are measured after BS.1770-4 on input and output; samples "
               "at or clipped to full scale of an integer output are counted.\n"
               "Exit status: 0 success, 1 bad command line, 2 file or processing error (a closed output pipe too; in "
               "a batch: any file failed, the others are still written), 3 an output's true peak is above "
               "--check-true-peak; a batch that would write one output twice is a bad command line; killed by "
               "SIGINT, SIGTERM, SIGHUP and the other terminating signals after removing the unfinished outputs.\n"
               "A file OUTPUT is written to a temporary file beside it (beside a symbolic link's target) and renamed "
               "into place when complete. A new file gets the permissions the umask gives; a replaced one (--force) "
               "keeps its mode and, where permitted, its owner. A device, FIFO or - is written into directly; where "
               "that cannot seek (a pipe), WAV, AIFF and CAF cannot be streamed: use au, flac, ogg, opus or mp3. AIFF "
               "and AU refuse audio beyond their 4 GiB size fields; a long WAV becomes RF64. Name a file called - as "
               "./-.");

    bool checkTruePeak = false;
    try {
        app.parse(argc, argv);
        checkTruePeak = app.count("--check-true-peak") > 0;
        if (!container.empty() && orvo::ContainerFromName(container) == 0)
            throw CLI::ValidationError("--container", container + " is not a known container");
        if (!demo.empty() && !files.empty()) throw CLI::ValidationError("--make-demo", "takes no INPUT or OUTPUT");
        if (demo.empty()) {
            if (outputDir.empty() && files.size() != 2)
                throw CLI::ValidationError("INPUT and OUTPUT are required (or INPUT... -o DIR)");
            if (!outputDir.empty() && files.empty()) throw CLI::ValidationError("-o DIR needs at least one INPUT");
            if (outputDir.empty() && (recursive || !plotDir.empty()))
                throw CLI::ValidationError(recursive ? "-r" : "--plot-dir", "needs -o DIR");
        }
        if (!plot.empty() && !orvo::IsPlotPath(plot))
            throw CLI::ValidationError("--plot", plot + " is neither .png nor .svg");
        if (checkTruePeak && noMeter)
            throw CLI::ValidationError("--check-true-peak", "needs the meter (drop --no-meter)");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(g_err, "orvolimit: error: %s\nRun 'orvolimit --help' for usage.\n", e.what());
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

    QuietLibraryMessages();
    InstallSignalHandlers();
    if (!demo.empty()) {
        try {
            orvo::MakeDemo(demo, options.force);
            if (!settings.quiet) std::printf("wrote %s\n", demo.c_str());
            return 0;
        } catch (const std::exception& e) {
            if (g_signal != 0) ExitForSignal();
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
        try {
            items = orvo::PlanBatch(request);
        } catch (const orvo::PlanError& e) {
            std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
            return orvo::EXIT_USAGE;
        }
        if (items.size() == 1 && !plot.empty()) items[0].plot = plot;
        if (items.size() > 1 && (!plot.empty() || !options.trace.empty())) {
            std::fprintf(g_err, "orvolimit: error: %s takes one file; for a batch use --plot-dir\n",
                         plot.empty() ? "--trace" : "--plot");
            return orvo::EXIT_USAGE;
        }
    }

    if (dryRun) {
        for (const auto& item : items) {
            if (settings.json)
                std::printf("{\"input\": %s, \"output\": %s, \"dry_run\": true}\n", JsonString(item.input).c_str(),
                            JsonString(item.output).c_str());
            else
                std::printf("%s -> %s%s%s\n", item.input.c_str(), item.output.c_str(),
                            item.plot.empty() ? "" : " (plot ", item.plot.empty() ? "" : (item.plot + ")").c_str());
        }
        return 0;
    }

    const bool terminal = !settings.quiet && !settings.json && isatty(g_errFd) != 0;
    if (outputDir.empty()) {
        ProgressLine line;
        orvo::ProgressCallback progress;
        if (terminal)
            progress = [&line](std::int64_t done, std::int64_t total, int rate) { line.Update(done, total, rate); };
        try {
            const int status = RunOne(settings, items[0].input, items[0].output, items[0].plot, &g_signal, progress);
            line.Clear();
            if (!items[0].plot.empty()) orvo::ReleaseDrawingCaches();
            return status;
        } catch (const orvo::Interrupted&) {
            line.Clear();
            ExitForSignal();
        }
    }

    // A batch: the output tree is made as the plan needs it; each file's folder just before it runs.
    orvo::BatchOptions batch;
    batch.jobs = jobs;
    // Each file's reading, limiting and writing overlap on three threads; once the files running at once would
    // ask for more threads than there are CPUs, each file runs on its worker's thread alone, which spares the
    // hand-overs between threads (the same audio and figures).
    const int workers = std::min<int>(jobs, static_cast<int>(items.size()));
    if (workers > 1 && workers * 3 > static_cast<int>(std::max(1u, cpus))) settings.base.threads = false;
    batch.failFast = failFast;
    batch.showProgress = terminal;
    batch.signal = &g_signal;
    batch.progressTo = g_err;
    batch.printLock = &g_print;
    batch.lineShown = &g_lineShown;
    const orvo::BatchTotals totals = orvo::RunBatch(
        items, batch,
        [&settings](const orvo::BatchItem& item, const volatile std::sig_atomic_t* cancel,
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
            return RunOne(settings, item.input, item.output, item.plot, cancel, progress);
        });
    if (totals.interrupted) ExitForSignal();
    if (!plotDir.empty() || !plot.empty()) orvo::ReleaseDrawingCaches();
    if (settings.json) {
        std::printf("{\"totals\": true, \"files\": %d, \"written\": %d, \"failed\": %d, \"true_peak_over\": %d, "
                    "\"not_run\": %d, \"elapsed_seconds\": %s, \"exit_status\": %d}\n",
                    totals.files, totals.written, totals.failed, totals.overTruePeak, totals.notRun,
                    JsonNumber(totals.elapsedSeconds).c_str(), totals.ExitStatus());
    } else if (!settings.quiet) {
        std::printf("%d of %d files written", totals.written, totals.files);
        if (totals.failed > 0) std::printf(", %d failed", totals.failed);
        if (totals.overTruePeak > 0) std::printf(", %d over the true-peak limit", totals.overTruePeak);
        if (totals.notRun > 0) std::printf(", %d not run", totals.notRun);
        std::printf(" (%.2f s)\n", totals.elapsedSeconds);
    }
    return totals.ExitStatus();
}
