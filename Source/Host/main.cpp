// orvolimit: limits audio files through the OrvoLimiter shared library. main parses the command line and
// dispatches to the parts that run a file (RunFile.h), a batch (Batch.h) or the demo, and print what they did
// (Summary.h, Console.h).
#include "Batch.h"
#include "Console.h"
#include "HostCore.h"
#include "Interrupts.h"
#include "LimiterGains.h"
#include "Outputs.h"
#include "Plot.h"
#include "RunFile.h"
#include "SoundFiles.h"
#include "Summary.h"
#include "Targets.h"
#include "ThreadBudget.h"

#include <CLI/CLI.hpp>
#include <OrvoLimiter.h>
#include <sndfile.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVO_SANITIZED 1
#endif
#endif

namespace {

using orvo::g_err;

// What the command line asks for.
struct CommandLine {
    orvo::RunSettings settings;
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
    int cpus = orvo::ThreadBudget::AvailableCpus();
    int jobs = cpus;
};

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

// The options in the order --help lists them.
void AddFileOptions(CLI::App& app, CommandLine& cl)
{
    app.add_option("FILES", cl.files,
                   "INPUT OUTPUT for one file, or INPUT... with -o DIR (audio files libsndfile reads; mono or stereo); "
                   "- as INPUT reads standard input, as OUTPUT writes standard output; an OUTPUT folder gets the "
                   "input's name inside it")
        ->type_name("INPUT [OUTPUT]");
    app.add_option(
           "-o,--output-dir", cl.outputDir,
           "limit every INPUT into DIR under its own name (with -t, that container's extension); DIR is a folder "
           "(a name like out.wav that is no folder is refused)")
        ->type_name("DIR");
    app.add_flag("-r,--recursive", cl.recursive,
                 "an INPUT directory gives the audio files under it (links to folders followed); DIR mirrors its "
                 "tree");
    app.add_option(
           "-j,--jobs", cl.jobs,
           "files limited at once, each on a thread of its own; a file's reading, limiting, metering and writing "
           "overlap on further threads only while CPUs are free (default: the CPUs this process may run "
           "on, " +
               std::to_string(cl.jobs) + ")")
        ->check(CLI::Range(1, 256));
    app.add_flag("--fail-fast", cl.failFast, "stop the batch at the first file that fails");
    app.add_flag("-n,--dry-run", cl.dryRun,
                 "list what would be written (INPUT -> OUTPUT, plot, trace) after the run's own checks, write "
                 "nothing");
}

void AddProcessingOptions(CLI::App& app, CommandLine& cl)
{
    orvo::RunSettings& settings = cl.settings;
    orvo::LimitOptions& options = settings.base;
    app.add_option("--path", cl.path,
                   "library sample path: auto (16-bit PCM -> 16, 24-bit PCM -> 24, else float), "
                   "16, 24 or float (float input is rounded to the path's integers and clipped at full scale)")
        ->check(CLI::IsMember({"auto", "16", "24", "float"}));
    app.add_flag("--raw", options.raw,
                 "keep the limiter's " + std::to_string(ORVO_LATENCY_FRAMES) +
                     "-frame delay (output = the delayed stream, same length as the input; markers move with it)");
    app.add_flag("--bypass", options.bypass, "run the limiter bypassed, for A/B comparison");
    app.add_flag("-f,--force", options.force, "replace an existing OUTPUT file");
    app.add_option("-t,--container", cl.container,
                   "output container: wav, w64, rf64, aiff, caf, flac, ogg (Vorbis), opus, mp3, au "
                   "(default: from OUTPUT's extension, else the input's)");
    app.add_option("-b,--sample-format", cl.sampleFormat,
                   "output samples: keep (the input's, or the nearest the container holds), 16, 24, 32, float, "
                   "double")
        ->check(CLI::IsMember({"keep", "16", "24", "32", "float", "double"}));
    app.add_option("--quality", options.quality, "lossy outputs (mp3, ogg, opus): 0 smallest to 1 best")
        ->check(CLI::Range(0.0, 1.0))
        ->default_str("0.9");
    app.add_option("--check-true-peak", settings.truePeakLimitDb,
                   "exit with status 3 when an output's true peak is above DBTP (the audio is written all the same)")
        ->type_name("DBTP");
    app.add_flag("--no-meter", cl.noMeter, "skip the loudness and true-peak measurement");
}

void AddTargetOptions(CLI::App& app, CommandLine& cl)
{
    orvo::RunSettings& settings = cl.settings;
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
    app.add_option("--preset", cl.preset,
                   "a loudness target by name: " + presetHelp +
                       "; --target-loudness and --max-true-peak override its figures")
        ->type_name("NAME")
        ->check(CLI::IsMember(presetNames));
    app.add_flag("--album", cl.album,
                 "with a loudness target in a batch: one gain and one trim for all the files, from their loudness "
                 "together, so their differences stay");
}

void AddReportOptions(CLI::App& app, CommandLine& cl)
{
    orvo::RunSettings& settings = cl.settings;
    orvo::LimitOptions& options = settings.base;
    app.add_option("--plot", cl.plot, "draw what the limiter did to FILE (.png or .svg, 1600x900); one file only")
        ->type_name("FILE");
    app.add_option("--plot-dir", cl.plotDir, "in a batch, one PNG per file in DIR (its output's name plus .png)")
        ->type_name("DIR");
    app.add_option("--trace", options.trace,
                   "write time, input peak, output peak (dBFS) and gain reduction (dB) per 10 ms to FILE as CSV; "
                   "one file only")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", settings.quiet, "print nothing but errors (and the --json objects)");
    app.add_flag("--json", settings.json,
                 "print each file's summary, or its error, as one JSON object per line on stdout (on stderr when "
                 "OUTPUT is -); a batch ends with a totals object");
    app.add_option("--make-demo", cl.demo, "write a few seconds of loud drums and bass (48 kHz 24-bit WAV) to FILE")
        ->type_name("FILE");
    app.set_version_flag("--version", std::string("orvolimit ") + std::to_string(ORVO_VERSION_MAJOR) + "." +
                                          std::to_string(ORVO_VERSION_MINOR) + "." +
                                          std::to_string(ORVO_VERSION_PATCH) + " (" + sf_version_string() + ")");
}

// The footer's first part: it quotes the idle gain, which a short run of the library measures, so it is a CLI11
// footer callback, called only for --help.
std::string HelpTuning()
{
    return "Tuning: fixed in the library, and no option changes it: input gain +4 dB, threshold 0 dBFS after that "
           "gain, attack 5 ms, release 1384 ms towards the ceiling of -0.848 dBFS, 131-frame lookahead. The "
           "ceiling is where the release draws a steady loud signal (a full-scale DC input settles at -0.79 "
           "dBFS), not a bound: short peaks pass it, so on the float path the output and its true peak can pass "
           "0 dBFS. The 16- and 24-bit paths clamp the limited signal at +-0.99 of full scale (-0.09 dBFS); the "
           "samples held there are counted as 'integer clamp' (clamped_samples).\n"
           "Gain reduction: how far the gain the limiter applied fell below the gain it gives quiet audio, its "
           "input gain of " +
           orvo::Decibels(orvo::IdleGain()) +
           " dB. So 'gain reduction 0.00 dB' means the audio was only raised by the input gain, never lowered "
           "below it.";
}

// The rest of the footer; CLI11 joins the callback's text and this with a newline.
std::string HelpFooter()
{
    return "Loudness (LUFS, LU) and true peak (dBTP) are measured after BS.1770-4 on input and output; samples "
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
           "./-.";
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

// What the parser cannot check alone: the combinations. Throws CLI::ValidationError or orvo::UsageError.
void CheckCommandLine(const CLI::App& app, CommandLine& cl)
{
    orvo::RunSettings& settings = cl.settings;
    settings.checkTruePeak = app.count("--check-true-peak") > 0;
    if (!cl.container.empty() && orvo::ContainerFromName(cl.container) == 0)
        throw CLI::ValidationError("--container", cl.container + " is not a container orvolimit writes; choose " +
                                                      orvo::WritableContainers());
    if (!cl.demo.empty() && !cl.files.empty()) throw CLI::ValidationError("--make-demo", "takes no INPUT or OUTPUT");
    if (cl.demo.empty()) {
        CheckFileArguments(cl.files, cl.outputDir, cl.container);
        if (!cl.outputDir.empty() && cl.files.empty()) throw CLI::ValidationError("-o DIR needs at least one INPUT");
        if (cl.outputDir.empty() && (cl.recursive || !cl.plotDir.empty()))
            throw CLI::ValidationError(cl.recursive ? "-r" : "--plot-dir", "needs -o DIR");
    }
    if (!cl.plot.empty() && !orvo::IsPlotPath(cl.plot))
        throw CLI::ValidationError("--plot", cl.plot + " is neither .png nor .svg");
    if (settings.checkTruePeak && cl.noMeter)
        throw CLI::ValidationError("--check-true-peak", "needs the meter (drop --no-meter)");
    settings.targeted = app.count("--target-loudness") > 0 || !cl.preset.empty();
    if (!settings.targeted && (app.count("--max-true-peak") > 0 || cl.album))
        throw CLI::ValidationError(cl.album ? "--album" : "--max-true-peak", "needs --target-loudness or --preset");
    if (settings.targeted) {
        if (cl.noMeter) throw CLI::ValidationError("--target-loudness", "needs the meter (drop --no-meter)");
        if (settings.base.bypass) throw CLI::ValidationError("--target-loudness", "needs the limiter (drop --bypass)");
        if (cl.path == "16" || cl.path == "24")
            throw CLI::ValidationError("--target-loudness", "runs the float path (drop --path " + cl.path + ")");
        for (const auto& file : cl.files) {
            if (file == "-" && (&file == &cl.files[0] || !cl.outputDir.empty()))
                throw CLI::ValidationError("--target-loudness", "reads the input several times: not standard input");
        }
    }
    if (cl.album && cl.outputDir.empty()) throw CLI::ValidationError("--album", "needs a batch (-o DIR)");
}

// Parses and checks the command line; an exit status when the run ends here (help, version, a usage error).
std::optional<int> ParseCommandLine(CLI::App& app, CommandLine& cl, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
        CheckCommandLine(app, cl);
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
    return std::nullopt;
}

// The names the command line chose, as the job's options.
void ApplyChoices(const CLI::App& app, CommandLine& cl)
{
    orvo::RunSettings& settings = cl.settings;
    orvo::LimitOptions& options = settings.base;
    options.path = cl.path == "16"      ? orvo::SamplePath::Int16
                   : cl.path == "24"    ? orvo::SamplePath::Int24
                   : cl.path == "float" ? orvo::SamplePath::Float
                                        : orvo::SamplePath::Auto;
    options.container = cl.container.empty() ? 0 : orvo::ContainerFromName(cl.container);
    options.sampleFormat = cl.sampleFormat == "keep" ? 0 : orvo::SampleFormatFromName(cl.sampleFormat);
    options.meter = !cl.noMeter;
    if (const orvo::TargetPreset* chosen = orvo::FindTargetPreset(cl.preset)) {
        if (app.count("--target-loudness") == 0) settings.target.loudnessLufs = chosen->loudnessLufs;
        if (app.count("--max-true-peak") == 0) settings.target.maxTruePeakDb = chosen->maxTruePeakDb;
    }
    if (settings.targeted) options.path = orvo::SamplePath::Float;
}

int WriteDemo(const CommandLine& cl)
{
    try {
        orvo::MakeDemo(cl.demo, cl.settings.base.force);
        if (!cl.settings.quiet) std::printf("wrote %s\n", cl.demo.c_str());
        return 0;
    } catch (const std::exception& e) {
        if (orvo::g_signal.load() != 0) orvo::ExitForSignal();
        std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
        return orvo::EXIT_FILE_ERROR;
    }
}

// The files to run: INPUT OUTPUT, or the batch's plan; an exit status when the plan or its outputs fail.
std::optional<int> PlanItems(const CommandLine& cl, std::vector<orvo::BatchItem>& items)
{
    if (cl.outputDir.empty()) {
        items.push_back({cl.files[0], cl.files[1], cl.plot});
    } else {
        orvo::PlanRequest request;
        request.inputs = cl.files;
        request.outputDir = cl.outputDir;
        request.recursive = cl.recursive;
        request.plotDir = cl.plotDir;
        if (!cl.container.empty()) request.extension = cl.container;
        std::vector<std::string> notes;
        int planStatus = 0;
        try {
            items = orvo::PlanBatch(request, &notes);
        } catch (const orvo::PlanError& e) {
            std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
            planStatus = e.status;
        }
        // What the folders held that is passed over, also when the plan failed (it may be why).
        if (!cl.settings.quiet) {
            for (const auto& note : notes)
                std::fprintf(g_err, "orvolimit: warning: %s\n", note.c_str());
        }
        if (planStatus != 0) return planStatus;
        if (items.size() == 1 && !cl.plot.empty()) items[0].plot = cl.plot;
        if (items.size() > 1 && (!cl.plot.empty() || !cl.settings.base.trace.empty())) {
            std::fprintf(g_err, "orvolimit: error: %s takes one file; for a batch use --plot-dir\n",
                         cl.plot.empty() ? "--trace" : "--plot");
            return orvo::EXIT_USAGE;
        }
    }
    if (items.size() == 1) {
        try {
            orvo::CheckOutputClashes({items[0].input, items[0].output, items[0].plot, cl.settings.base.trace});
        } catch (const orvo::UsageError& e) {
            std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
            return orvo::EXIT_USAGE;
        }
    }
    return std::nullopt;
}

// Every output is checked before any work starts, the same for the dry run: a file that would be refused is
// reported and not run. Leaves in items the files to run and counts the others in refusedCount; an exit status
// when the run ends here (the dry run, or one file refused).
std::optional<int> DropRefusedOutputs(const CommandLine& cl, std::vector<orvo::BatchItem>& items, int& refusedCount)
{
    const std::string& trace = cl.settings.base.trace;
    const std::vector<bool> refused = orvo::ReportRefusedOutputs(cl.settings, items, trace, !cl.outputDir.empty());
    refusedCount = static_cast<int>(std::count(refused.begin(), refused.end(), true));
    if (cl.dryRun) return orvo::PrintDryRun(cl.settings, items, refused, trace);
    if (cl.outputDir.empty() && refusedCount > 0) return orvo::EXIT_FILE_ERROR;
    if (refusedCount > 0) {
        std::vector<orvo::BatchItem> runnable;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!refused[i]) runnable.push_back(items[i]);
        }
        items = runnable;
    }
    return std::nullopt;
}

int RunSingle(const CommandLine& cl, const orvo::BatchItem& item, orvo::ThreadBudget& budget, bool terminal)
{
    const orvo::ThreadBudget::Claim mainThread = budget.Take(1);
    orvo::ProgressLine line;
    orvo::ProgressCallback progress;
    orvo::PlanProgressCallback planProgress;
    if (terminal) {
        progress = [&line](std::int64_t done, std::int64_t total, int rate) { line.Update(done, total, rate); };
        planProgress = [&line](const orvo::PlanProgress& where) { line.Show(orvo::PlanProgressText(where)); };
    }
    try {
        const int status = orvo::RunOne(cl.settings, item.input, item.output, item.plot, &orvo::g_signal, progress,
                                        budget, planProgress);
        line.Clear();
        if (!item.plot.empty()) orvo::ReleaseDrawingCaches();
        return status;
    } catch (const orvo::Interrupted&) {
        line.Clear();
        orvo::ExitForSignal();
    }
}

// --album: one plan for all the files; an exit status when it fails.
std::optional<int> PlanAlbum(CommandLine& cl, const std::vector<orvo::BatchItem>& items, orvo::ThreadBudget& budget,
                             bool terminal)
{
    std::vector<std::string> inputs;
    for (const auto& item : items)
        inputs.push_back(item.input);
    orvo::ProgressLine line;
    orvo::PlanProgressCallback planProgress;
    if (terminal) planProgress = [&line](const orvo::PlanProgress& where) { line.Show(orvo::PlanProgressText(where)); };
    try {
        const orvo::ThreadBudget::Claim planner = budget.Take(1);
        cl.settings.albumPlan = orvo::PlanTarget(inputs, cl.settings.target, &orvo::g_signal, &budget, planProgress);
        line.Clear();
    } catch (const orvo::Interrupted&) {
        line.Clear();
        orvo::ExitForSignal();
    } catch (const orvo::HostError& e) {
        line.Clear();
        if (orvo::g_signal.load() != 0) orvo::ExitForSignal();
        std::fprintf(g_err, "orvolimit: error: %s\n", e.what());
        if (cl.settings.json) orvo::PrintJsonError(stdout, e);
        return dynamic_cast<const orvo::UnreachableTarget*>(&e) != nullptr ? orvo::EXIT_UNREACHABLE
                                                                           : orvo::EXIT_FILE_ERROR;
    }
    return std::nullopt;
}

// One file of a batch: its output's folder (and its plot's) made just before it runs.
int RunBatchItem(const orvo::RunSettings& settings, const orvo::BatchItem& item, const orvo::CancelFlag* cancel,
                 const orvo::ProgressCallback& progress, const std::function<void()>& limited,
                 orvo::ThreadBudget& budget)
{
    std::error_code error;
    for (const std::string* target : {&item.output, &item.plot}) {
        if (target->empty()) continue;
        const std::filesystem::path folder = std::filesystem::path(*target).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder, error);
        if (error) {
            std::lock_guard<std::mutex> lock(orvo::g_print);
            orvo::ClearProgressLine();
            std::fprintf(g_err, "orvolimit: error: %s: %s\n", folder.c_str(), error.message().c_str());
            if (settings.json)
                orvo::PrintJsonError(stdout, orvo::HostError(item.input, folder.string() + ": " + error.message()));
            return orvo::EXIT_FILE_ERROR;
        }
    }
    return orvo::RunOne(settings, item.input, item.output, item.plot, cancel, progress, budget, {}, limited);
}

int RunAll(const CommandLine& cl, const std::vector<orvo::BatchItem>& items, int refusedCount,
           orvo::ThreadBudget& budget, bool terminal)
{
    orvo::BatchOptions batch;
    // -j files limited at once, each on a worker holding one of the budget's CPUs (a file waiting for its disk
    // holds none); a file's further stages get threads only from the CPUs the workers leave free, so a full batch
    // runs each file on its worker's thread alone.
    batch.jobs = cl.jobs;
    batch.threads = &budget;
    batch.failFast = cl.failFast;
    batch.showProgress = terminal;
    batch.signal = &orvo::g_signal;
    batch.progressTo = g_err;
    batch.printLock = &orvo::g_print;
    batch.lineShown = &orvo::g_lineShown;
    const orvo::RunSettings& settings = cl.settings;
    orvo::BatchTotals totals = orvo::RunBatch(
        items, batch,
        [&settings, &budget](const orvo::BatchItem& item, const orvo::CancelFlag* cancel,
                             const orvo::ProgressCallback& progress, const std::function<void()>& limited) {
            return RunBatchItem(settings, item, cancel, progress, limited, budget);
        });
    totals.files += refusedCount;
    totals.failed += refusedCount;
    if (totals.interrupted) orvo::ExitForSignal();
    if (!cl.plotDir.empty() || !cl.plot.empty()) orvo::ReleaseDrawingCaches();
    if (settings.json || !settings.quiet) orvo::PrintTotals(totals, settings.json);
    return totals.ExitStatus();
}

int Main(int argc, char** argv)
{
    orvo::CurrentUmask(); // read while this is the only thread
    // A batch's jobs make and free their loudness meters' histograms and buffers (about 1 MB) on their own threads;
    // left to glibc, the mmap threshold rises after the first is freed and every thread's arena keeps such buffers.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    CLI::App app{"Limits audio files through the OrvoLimiter stereo lookahead peak limiter.", "orvolimit"};
    CommandLine cl;
    AddFileOptions(app, cl);
    AddProcessingOptions(app, cl);
    AddTargetOptions(app, cl);
    AddReportOptions(app, cl);
    app.footer(HelpTuning);
    app.footer(HelpFooter());
    if (const std::optional<int> status = ParseCommandLine(app, cl, argc, argv)) return *status;
    ApplyChoices(app, cl);

    orvo::QuietLibraryMessages();
    orvo::InstallSignalHandlers();
    if (!cl.demo.empty()) return WriteDemo(cl);
    std::vector<orvo::BatchItem> items;
    if (const std::optional<int> status = PlanItems(cl, items)) return *status;
    int refusedCount = 0;
    if (const std::optional<int> status = DropRefusedOutputs(cl, items, refusedCount)) return *status;

    const bool terminal = !cl.settings.quiet && !cl.settings.json && isatty(STDERR_FILENO) != 0;
    orvo::ThreadBudget budget(cl.cpus);
    if (cl.outputDir.empty()) return RunSingle(cl, items[0], budget, terminal);
    if (cl.album) {
        if (const std::optional<int> status = PlanAlbum(cl, items, budget, terminal)) return *status;
    }
    return RunAll(cl, items, refusedCount, budget, terminal);
}

} // namespace

int main(int argc, char** argv)
{
    const int status = Main(argc, argv);
#if ORVO_SANITIZED
    return status; // the sanitizers' leak check and reports run at exit
#else
    // The run has closed, renamed or removed every file it made; exit would add only the static destructors and
    // each library's finalizers, whose code pages are faulted in for nothing but that (0.1 ms of a short file).
    std::fflush(nullptr);
    std::_Exit(status);
#endif
}
