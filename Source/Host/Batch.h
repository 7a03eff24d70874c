// Batches: which output each input gets (planned and checked before anything runs), and running the files on
// several threads with one progress line, each file's result reported as it finishes.
#ifndef ORVO_HOST_BATCH_H
#define ORVO_HOST_BATCH_H

#include "HostCore.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo {

struct BatchItem {
    std::string input;
    std::string output;
    std::string plot; // empty: no picture
};

struct PlanRequest {
    std::vector<std::string> inputs; // files, or with recursive also directories
    std::string outputDir;
    bool recursive = false;
    std::string extension; // without the dot; replaces each input's extension when not empty
    std::string plotDir;   // empty: no pictures; else one PNG per file, mirroring the output tree
};

// The plan is refused (what() says why): two inputs with one output, an output that is one of the inputs, a
// directory without recursive, an input that does not exist, a directory with no audio files.
// A folder that cannot be read or a symbolic link loop under -r is a file error (status), not a bad command line.
struct PlanError : std::runtime_error {
    explicit PlanError(const std::string& what, int exitStatus = EXIT_USAGE)
        : std::runtime_error(what), status(exitStatus)
    {
    }
    int status;
};

// One item per input file, in the order given (a directory's files sorted by path). A directory's files keep
// their path below it, under outputDir; links to folders are followed. Creates no file or directory. What a
// directory held that is passed over (a dangling link, a FIFO, a format libsndfile does not read; not files of
// other kinds) is said in notes, one line each.
std::vector<BatchItem> PlanBatch(const PlanRequest& request, std::vector<std::string>* notes = nullptr);

// Whether name ends in an extension of a container libsndfile reads.
bool IsAudioFileName(const std::string& name);

struct BatchOptions {
    int jobs = 1; // files limited at once, each on a worker thread of its own taken from threads
    bool failFast = false;
    bool showProgress = false;      // the one progress line
    std::FILE* progressTo = stderr; // where it is drawn
    // Held while the line is drawn; whoever prints to the terminal under it clears the line first when
    // *lineShown (and sets it false); the next redraw brings the line back.
    std::mutex* printLock = nullptr;
    std::atomic<bool>* lineShown = nullptr;
    const CancelFlag* signal = nullptr; // non-zero: stop everything
    // Where the workers come from and what their files' jobs share; null: a budget of the process's CPUs.
    ThreadBudget* threads = nullptr;
};

// What the caller's job function reports for one finished file: 0 written, EXIT_FILE_ERROR failed,
// EXIT_TRUE_PEAK written but over the limit, EXIT_UNREACHABLE not written (its loudness target out of reach).
// limited: to be called (at most once) when the file's audio is done and it only waits for its disk (the flush
// and rename): the file then gives its place to the next one.
using FileJob = std::function<int(const BatchItem& item, const CancelFlag* cancel, const ProgressCallback& progress,
                                  const std::function<void()>& limited)>;

struct BatchTotals {
    int files = 0;
    int written = 0; // status 0 or EXIT_TRUE_PEAK
    int failed = 0;
    int overTruePeak = 0;
    int unreachable = 0; // not written: the loudness target out of reach
    int notRun = 0;      // stopped by --fail-fast or a signal before or while running
    bool interrupted = false;
    double elapsedSeconds = 0.0;
    int ExitStatus() const;
};

// Runs job on every item, options.jobs at a time. job is called on worker threads, options.jobs of which at a
// time limit a file and hold one CPU each of options.threads (taken whether free or not: -j is what the user
// asked for); as many again (none at -j 1, which keeps the files in order) may wait for a finished file's disk,
// holding none. job must report its own result (under its own lock if it prints); it throws Interrupted when
// cancelled. Drawing the progress line and watching options.signal happen on the calling thread.
BatchTotals RunBatch(const std::vector<BatchItem>& items, const BatchOptions& options, const FileJob& job);

} // namespace orvo

#endif
