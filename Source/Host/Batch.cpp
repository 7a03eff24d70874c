#include "Batch.h"
#include "ThreadBudget.h"

#include "SoundFiles.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <set>
#include <utility>

namespace orvo {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const std::set<std::string>& AudioExtensions()
{
    static const std::set<std::string> extensions = [] {
        std::set<std::string> result = {"aif", "aifc", "oga", "opus", "mp3", "snd"};
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info{};
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) == 0 && info.extension != nullptr)
                result.insert(Lower(info.extension));
        }
        return result;
    }();
    return extensions;
}

// The same file whatever the spelling: the absolute, normalised path, links resolved where they exist.
std::string Identity(const fs::path& path)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
    if (error) resolved = fs::absolute(path).lexically_normal();
    return resolved.string();
}

fs::path WithExtension(fs::path path, const std::string& extension)
{
    if (!extension.empty()) path.replace_extension("." + extension);
    return path;
}

std::string FormatClock(double seconds)
{
    const auto total = static_cast<long long>(std::max(0.0, seconds) + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof(text), "%lld:%02lld", total / 60, total % 60);
    return text;
}

// Only a regular file is opened ahead: a pipe or device would lose what is read from it here.
double DurationOf(const std::string& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return 0.0;
    return SoundFileSeconds(path);
}

struct Folder {
    dev_t device;
    ino_t inode;
    fs::path path;
};

// Collects the audio files under folder, following links to folders as find -L does; a folder that is one of
// those above it (a link back up the tree) is a loop, and a folder that cannot be read fails the plan rather
// than leaving its files out. What is passed over besides files of other kinds is said in notes.
void WalkFolder(const fs::path& folder, std::vector<Folder>& above, std::vector<fs::path>& found,
                std::vector<std::string>* notes)
{
    struct stat self {};
    if (stat(folder.c_str(), &self) != 0)
        throw PlanError(folder.string() + ": cannot read the folder: " + std::strerror(errno), EXIT_FILE_ERROR);
    for (const Folder& up : above) {
        if (up.device == self.st_dev && up.inode == self.st_ino)
            throw PlanError(folder.string() + ": symbolic link loop (leads back to " + up.path.string() + ")",
                            EXIT_FILE_ERROR);
    }
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) throw PlanError(folder.string() + ": cannot read the folder: " + error.message(), EXIT_FILE_ERROR);
    above.push_back({self.st_dev, self.st_ino, folder});
    auto note = [notes](const fs::path& path, const std::string& why) {
        if (notes != nullptr) notes->push_back(path.string() + ": skipped: " + why);
    };
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        const fs::path path = it->path();
        const bool audio = IsAudioFileName(path.filename().string());
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            const int reason = errno;
            struct stat link {};
            if (reason == ELOOP)
                throw PlanError(path.string() + ": symbolic link loop (" + std::strerror(reason) + ")",
                                EXIT_FILE_ERROR);
            if (reason == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                note(path, "a symbolic link to nothing");
            else
                throw PlanError(path.string() + ": " + std::strerror(reason), EXIT_FILE_ERROR);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            WalkFolder(path, above, found, notes);
        } else if (!audio) {
            const std::string ext = Lower(path.extension().string());
            for (const char* foreign : {".m4a", ".m4b", ".mp4", ".aac", ".alac", ".wma"}) {
                if (ext == foreign)
                    note(path,
                         "libsndfile does not read " + ext.substr(1) + " files (convert them first, e.g. with ffmpeg)");
            }
        } else if (!S_ISREG(st.st_mode)) {
            note(path, "not a regular file");
        } else {
            found.push_back(path);
        }
    }
    above.pop_back();
    if (error) throw PlanError(folder.string() + ": cannot read the folder: " + error.message(), EXIT_FILE_ERROR);
}

} // namespace

bool IsAudioFileName(const std::string& name)
{
    const std::string extension = Lower(fs::path(name).extension().string());
    return extension.size() > 1 && AudioExtensions().count(extension.substr(1)) != 0;
}

std::vector<BatchItem> PlanBatch(const PlanRequest& request, std::vector<std::string>* notes)
{
    std::vector<BatchItem> items;
    const fs::path outDir(request.outputDir);
    auto add = [&](const fs::path& input, const fs::path& relative) {
        BatchItem item;
        item.input = input.string();
        item.output = (outDir / WithExtension(relative, request.extension)).string();
        if (!request.plotDir.empty()) item.plot = (fs::path(request.plotDir) / relative).string() + ".png";
        items.push_back(item);
    };
    for (const auto& name : request.inputs) {
        const fs::path input(name);
        std::error_code error;
        const fs::file_status status = fs::status(input, error);
        if (fs::is_directory(status)) {
            if (!request.recursive)
                throw PlanError(name + ": is a directory (add -r to take the audio files under it)");
            std::vector<fs::path> found;
            std::vector<Folder> above;
            WalkFolder(input, above, found, notes);
            std::sort(found.begin(), found.end());
            if (found.empty()) throw PlanError(name + ": holds no audio files");
            // The tree below the named directory is mirrored; the directory itself is not repeated.
            for (const auto& file : found)
                add(file, file.lexically_relative(input));
        } else if (fs::exists(status) || name == "-") {
            if (name == "-") throw PlanError("-: standard input cannot be one of a batch's inputs");
            add(input, input.filename());
        } else {
            throw PlanError(name + ": no such file or directory");
        }
    }

    std::map<std::string, std::string> outputs; // identity -> the input writing it
    std::map<std::string, std::string> inputs;
    for (const auto& item : items)
        inputs.emplace(Identity(item.input), item.input);
    for (const auto& item : items) {
        const std::string id = Identity(item.output);
        const auto [it, inserted] = outputs.emplace(id, item.input);
        if (!inserted)
            throw PlanError(item.output + ": would be written from both " + it->second + " and " + item.input);
        if (const auto in = inputs.find(id); in != inputs.end())
            throw PlanError(item.output + ": is an input of the batch (" + in->second + ")");
        if (!item.plot.empty()) {
            const auto [p, fresh] = outputs.emplace(Identity(item.plot), item.input);
            if (!fresh) throw PlanError(item.plot + ": would be written from both " + p->second + " and " + item.input);
        }
    }
    return items;
}

int BatchTotals::ExitStatus() const
{
    if (failed > 0 || (notRun > 0 && !interrupted)) return EXIT_FILE_ERROR;
    if (unreachable > 0) return EXIT_UNREACHABLE;
    if (overTruePeak > 0) return EXIT_TRUE_PEAK;
    return 0;
}

namespace {

// What the workers of one batch share: the next item, the places of the files being limited, the stop flag and
// the counts (under mutex).
struct BatchRun {
    BatchRun(const std::vector<BatchItem>& batch, const BatchOptions& how, const FileJob& fileJob, int workers,
             int placed)
        : items(batch), options(how), job(fileJob), places(placed), running(workers),
          current(static_cast<std::size_t>(workers), 0.0)
    {
    }

    // One worker's loop: a place, then the next file, until none is left or the batch stops. A file gives its
    // place up when it only waits for its disk, so the disk's wait overlaps the next file's work.
    void Work(int slot)
    {
        for (;;) {
            places.acquire();
            bool placed = true;
            const std::function<void()> limited = [this, &placed] {
                if (std::exchange(placed, false)) places.release();
            };
            if (stop.load() != 0) {
                limited();
                break;
            }
            const std::size_t index = next.fetch_add(1);
            if (index >= items.size()) {
                limited();
                break;
            }
            const ProgressCallback progress = [this, slot](std::int64_t done, std::int64_t, int rate) {
                std::lock_guard<std::mutex> lock(mutex);
                current[static_cast<std::size_t>(slot)] = static_cast<double>(done) / rate;
            };
            int status = 0;
            try {
                status = job(items[index], &stop, options.showProgress ? progress : ProgressCallback{}, limited);
            } catch (const Interrupted&) {
                limited();
                std::lock_guard<std::mutex> lock(mutex);
                current[static_cast<std::size_t>(slot)] = 0.0;
                continue; // counted below as not run
            }
            limited();
            const double seconds = options.showProgress ? DurationOf(items[index].input) : 0.0;
            std::lock_guard<std::mutex> lock(mutex);
            current[static_cast<std::size_t>(slot)] = 0.0;
            Count(status, seconds);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.fetch_sub(1);
        }
        ended.notify_all();
    }

    // Under mutex.
    void Count(int status, double seconds)
    {
        ++finished;
        doneSeconds += seconds;
        if (status == EXIT_FILE_ERROR)
            ++failed;
        else if (status == EXIT_UNREACHABLE)
            ++unreachable;
        else
            ++written;
        if (status == EXIT_TRUE_PEAK) ++over;
        if ((status == EXIT_FILE_ERROR || status == EXIT_UNREACHABLE) && options.failFast) stop.store(1);
    }

    std::string ProgressLine(double elapsed, double totalSeconds)
    {
        std::lock_guard<std::mutex> lock(mutex);
        double done = doneSeconds;
        for (double s : current)
            done += s;
        char text[160];
        const double eta = done > 0.0 ? elapsed * (totalSeconds - done) / done : 0.0;
        std::snprintf(text, sizeof(text), "\r%d/%zu files  %s of %s audio  ETA %s ", finished, items.size(),
                      FormatClock(done).c_str(), FormatClock(totalSeconds).c_str(),
                      done > 0.0 ? FormatClock(eta).c_str() : "--:--");
        return text;
    }

    const std::vector<BatchItem>& items;
    const BatchOptions& options;
    const FileJob& job;
    // Set by a worker (--fail-fast) or by this thread (a signal); read by every job.
    CancelFlag stop{0};
    std::atomic<std::size_t> next{0};
    std::counting_semaphore<> places; // of the files being limited: -j
    std::atomic<int> running;
    std::mutex mutex;
    std::condition_variable ended;
    int written = 0, failed = 0, over = 0, unreachable = 0, finished = 0;
    double doneSeconds = 0.0;    // of finished files
    std::vector<double> current; // each worker's file: seconds of it done
};

// The progress line drawn over the last one (shown), or cleared, under the caller's print lock.
void DrawProgress(const BatchOptions& options, const std::string& line, bool shown)
{
    std::unique_lock<std::mutex> print;
    if (options.printLock != nullptr) print = std::unique_lock<std::mutex>(*options.printLock);
    if (shown) {
        std::fputs(line.c_str(), options.progressTo);
        std::fflush(options.progressTo);
    } else {
        std::fprintf(options.progressTo, "\r%70s\r", "");
    }
    if (options.lineShown != nullptr) *options.lineShown = shown;
}

} // namespace

BatchTotals RunBatch(const std::vector<BatchItem>& items, const BatchOptions& options, const FileJob& job)
{
    const auto start = std::chrono::steady_clock::now();
    BatchTotals totals;
    totals.files = static_cast<int>(items.size());
    const int places = std::max(1, std::min<int>(options.jobs, static_cast<int>(items.size())));
    // Files waiting for their disk have workers of their own, up to as many as are limited; -j 1 keeps the files
    // one after the other, each in place (and its line printed) before the next starts.
    const int workers = places == 1 ? 1 : std::max(places, std::min<int>(2 * places, static_cast<int>(items.size())));

    double totalSeconds = 0.0;
    if (options.showProgress) {
        for (const auto& item : items)
            totalSeconds += DurationOf(item.input);
    }
    std::optional<ThreadBudget> own;
    ThreadBudget& budget = options.threads != nullptr ? *options.threads : own.emplace(ThreadBudget::AvailableCpus());
    ThreadBudget::Claim seats = budget.Take(places);
    // Workers that cannot be started (a process or memory limit) leave the files to those that did; with none,
    // this thread works through them one after the other.
    ThreadBudget::Crew crew = budget.Ready(workers);
    const int ready = crew.Count();
    seats.Keep(std::max(1, ready)); // no more files are limited at once than there are workers
    BatchRun run(items, options, job, std::max(1, ready), places);
    std::vector<ThreadBudget::Task> threads;
    try {
        threads.reserve(static_cast<std::size_t>(ready)); // a started worker is always waited for
        for (int slot = 0; slot < ready; ++slot)
            threads.push_back(crew.Start([&run, slot] { run.Work(slot); }));
    } catch (const std::bad_alloc&) {
        // No memory for a worker's task: the batch goes on with those that have one.
        std::lock_guard<std::mutex> lock(run.mutex);
        run.running -= std::max(1, ready) - static_cast<int>(threads.size());
    }
    if (threads.empty()) {
        run.running = 1;
        run.Work(0);
    }

    bool shown = false;
    for (;;) {
        // Woken at once when the last worker ends, so a batch of short files does not wait for the next redraw.
        {
            std::unique_lock<std::mutex> lock(run.mutex);
            if (run.ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return run.running.load() == 0; }))
                break;
        }
        if (options.signal != nullptr && options.signal->load() != 0) {
            run.stop.store(1);
            totals.interrupted = true;
        }
        if (!options.showProgress) continue;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed < 0.5) continue;
        DrawProgress(options, run.ProgressLine(elapsed, totalSeconds), true);
        shown = true;
    }
    for (auto& thread : threads)
        thread.Wait();
    if (shown) DrawProgress(options, "", false);

    totals.written = run.written;
    totals.failed = run.failed;
    totals.overTruePeak = run.over;
    totals.unreachable = run.unreachable;
    totals.notRun = totals.files - run.finished;
    totals.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return totals;
}

} // namespace orvo
