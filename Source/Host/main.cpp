// orvolimit: limits audio files through the OrvoLimiter shared library.
#include "HostCore.h"
#include "SoundFiles.h"

#include <CLI/CLI.hpp>
#include <OrvoLimiter.h>
#include <sndfile.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t g_signal = 0;

// The signals that end the process, handled alike: the unfinished output is removed and the process dies of the
// signal at once, whatever the job's threads are blocked in (a stalled pipe, a slow disk).
constexpr int TERMINATING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

extern "C" void OnSignal(int signal)
{
    g_signal = signal;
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

void PrintJson(std::FILE* to, const orvo::LimitOptions& options, const orvo::LimitSummary& s)
{
    const double duration = static_cast<double>(s.frames) / s.sampleRate;
    std::fprintf(to,
                 "{\"input\": %s, \"output\": %s, \"output_format\": %s, \"sample_path\": %s, "
                 "\"bypass\": %s, \"latency_compensated\": %s, \"frames\": %lld, \"sample_rate\": %d, "
                 "\"channels\": %d, \"duration_seconds\": %s, \"input_peak_dbfs\": %s, \"output_peak_dbfs\": %s, "
                 "\"max_gain_reduction_db\": %s, \"elapsed_seconds\": %s, \"speed_x_realtime\": %s}\n",
                 JsonString(options.input).c_str(), JsonString(options.output).c_str(),
                 JsonString(orvo::FormatName(s.outputFormat)).c_str(), JsonString(orvo::SamplePathName(s.path)).c_str(),
                 options.bypass ? "true" : "false", options.raw ? "false" : "true", static_cast<long long>(s.frames),
                 s.sampleRate, s.channels, JsonNumber(duration).c_str(), JsonNumber(DbOrNan(s.inputPeak)).c_str(),
                 JsonNumber(DbOrNan(s.outputPeak)).c_str(), JsonNumber(s.maxGainReductionDb).c_str(),
                 JsonNumber(s.elapsedSeconds).c_str(), JsonNumber(duration / s.elapsedSeconds).c_str());
}

void PrintJsonError(std::FILE* to, const orvo::HostError& error)
{
    std::fprintf(to, "{\"error\": %s, \"file\": %s}\n", JsonString(error.reason).c_str(),
                 JsonString(error.file).c_str());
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
    std::fprintf(to, "  gain reduction  %.2f dB at most\n", s.maxGainReductionDb);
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
            std::fprintf(stderr, "\r[%s%s] %3d%%  %.1f of %.1f s", std::string(filled, '#').c_str(),
                         std::string(30 - filled, ' ').c_str(), percent, seconds, static_cast<double>(total) / rate);
        } else {
            std::fprintf(stderr, "\r%.1f s", seconds);
        }
        std::fflush(stderr);
    }
    void Clear()
    {
        if (shown_) std::fprintf(stderr, "\r%60s\r", "");
        shown_ = false;
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

[[noreturn]] void ExitForSignal()
{
    std::fprintf(stderr, "orvolimit: interrupted\n");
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

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Limits an audio file through the OrvoLimiter stereo lookahead peak limiter.", "orvolimit"};
    orvo::LimitOptions options;
    std::string path = "auto";
    std::string container;
    std::string sampleFormat = "keep";
    std::string demo;
    bool quiet = false;
    bool json = false;

    app.add_option("INPUT", options.input,
                   "audio file to limit (any format libsndfile reads; mono or stereo); - reads standard input");
    app.add_option("OUTPUT", options.output, "file to write, never the input; - writes standard output");
    app.add_option("--path", path,
                   "library sample path: auto (16-bit PCM -> 16, 24-bit PCM -> 24, else float), "
                   "16, 24 or float (float input is rounded to the path's integers and clipped at full scale)")
        ->check(CLI::IsMember({"auto", "16", "24", "float"}));
    app.add_flag("--raw", options.raw,
                 "keep the limiter's " + std::to_string(ORVO_LATENCY_FRAMES) +
                     "-frame delay (output = the delayed stream, same length as the input)");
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
    app.add_flag("-q,--quiet", quiet, "print nothing but errors (and the --json object)");
    app.add_flag("--json", json,
                 "print the summary, or the error, as one JSON object on stdout (on stderr when OUTPUT is -)");
    app.add_option("--make-demo", demo, "write a few seconds of loud drums and bass (48 kHz 24-bit WAV) to FILE")
        ->type_name("FILE");
    app.set_version_flag("--version", std::string("orvolimit ") + std::to_string(ORVO_VERSION_MAJOR) + "." +
                                          std::to_string(ORVO_VERSION_MINOR) + "." +
                                          std::to_string(ORVO_VERSION_PATCH) + " (" + sf_version_string() + ")");
    app.footer(
        "Exit status: 0 success, 1 bad command line, 2 file or processing error (a closed output pipe too); killed "
        "by SIGINT, SIGTERM, SIGHUP and the other terminating signals after removing the unfinished output.\n"
        "A file OUTPUT is written to a temporary file beside it (beside a symbolic link's target) and renamed into "
        "place when complete. A new file gets the permissions the umask gives; a replaced one (--force) keeps its "
        "mode and, where permitted, its owner. A device, FIFO or - is written into directly; there WAV, AIFF and "
        "CAF cannot be streamed: use au, flac, ogg, opus or mp3. AIFF and AU refuse audio beyond their 4 GiB size "
        "fields; a long WAV becomes RF64. Name a file called - as ./-.");

    try {
        app.parse(argc, argv);
        if (!container.empty() && orvo::ContainerFromName(container) == 0)
            throw CLI::ValidationError("--container", container + " is not a known container");
        if (demo.empty() && (options.input.empty() || options.output.empty()))
            throw CLI::ValidationError("INPUT and OUTPUT are required");
        if (!demo.empty() && !options.input.empty())
            throw CLI::ValidationError("--make-demo", "takes no INPUT or OUTPUT");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "orvolimit: error: %s\nRun 'orvolimit --help' for usage.\n", e.what());
        return orvo::EXIT_USAGE;
    }

    options.path = path == "16"      ? orvo::SamplePath::Int16
                   : path == "24"    ? orvo::SamplePath::Int24
                   : path == "float" ? orvo::SamplePath::Float
                                     : orvo::SamplePath::Auto;
    options.container = container.empty() ? 0 : orvo::ContainerFromName(container);
    options.sampleFormat = sampleFormat == "keep" ? 0 : orvo::SampleFormatFromName(sampleFormat);

    InstallSignalHandlers();
    // Standard output may carry the audio; then the summary and the JSON object go to stderr.
    std::FILE* report = orvo::IsStandardStream(options.output) ? stderr : stdout;
    const bool showProgress = !quiet && !json && isatty(STDERR_FILENO) != 0;
    ProgressLine line;
    try {
        if (!demo.empty()) {
            orvo::MakeDemo(demo, options.force);
            if (!quiet) std::printf("wrote %s\n", demo.c_str());
            return 0;
        }
        orvo::ProgressCallback progress;
        if (showProgress) {
            progress = [&line](std::int64_t done, std::int64_t total, int rate) { line.Update(done, total, rate); };
        }
        const orvo::LimitSummary summary = orvo::LimitFile(options, &g_signal, progress);
        line.Clear();
        if (!quiet) {
            for (const auto& warning : summary.warnings)
                std::fprintf(stderr, "orvolimit: warning: %s\n", warning.c_str());
        }
        if (json)
            PrintJson(report, options, summary);
        else if (!quiet)
            PrintSummary(report, options, summary);
        if (!Flushed(report)) {
            std::fprintf(stderr, "orvolimit: error: %s: the output was written, but not its summary: %s\n",
                         report == stdout ? "standard output" : "standard error", std::strerror(errno));
            return orvo::EXIT_FILE_ERROR;
        }
        return 0;
    } catch (const orvo::Interrupted&) {
        line.Clear();
        ExitForSignal();
    } catch (const orvo::HostError& e) {
        line.Clear();
        // A read cut short by the signal is the signal's doing, not a damaged file.
        if (g_signal != 0) ExitForSignal();
        std::fprintf(stderr, "orvolimit: error: %s\n", e.what());
        if (json) {
            PrintJsonError(report, e);
            Flushed(report);
        }
    } catch (const std::exception& e) {
        line.Clear();
        std::fprintf(stderr, "orvolimit: error: %s: %s\n", options.input.c_str(), e.what());
        if (json) {
            PrintJsonError(report, orvo::HostError(options.input, e.what()));
            Flushed(report);
        }
    }
    return orvo::EXIT_FILE_ERROR;
}
