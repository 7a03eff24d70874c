// The run's thread budget: claims never take more CPUs than it has free, its threads are reused, it follows the
// affinity mask; a file job on any budget writes the same audio and figures, takes the threads it may have,
// gives them back, and stops when cancelled; a batch limits -j files at once and lets the next one start while a
// finished one waits for its disk. A thread that cannot be started (a process or memory limit) leaves no task
// behind, and a file job, a batch and a loudness target's plan go on with the threads they have.
#include "ThreadBudget.h"
#include "Batch.h"
#include "HostCore.h"
#include "Targets.h"
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace host_test;

TEST(ThreadBudget, FreeClaimsTakeWhatIsLeftAndForcedOnesWhatTheyAsk)
{
    orvo::ThreadBudget budget(3);
    {
        const orvo::ThreadBudget::Claim first = budget.TakeFree(2);
        const orvo::ThreadBudget::Claim second = budget.TakeFree(2);
        const orvo::ThreadBudget::Claim none = budget.TakeFree(1);
        EXPECT_EQ(first.Count(), 2);
        EXPECT_EQ(second.Count(), 1);
        EXPECT_EQ(none.Count(), 0);
        // -j beyond the CPUs: the workers run all the same, and leave nothing for anyone's stages.
        const orvo::ThreadBudget::Claim forced = budget.Take(2);
        EXPECT_EQ(forced.Count(), 2);
        EXPECT_EQ(budget.Free(), -2);
        EXPECT_EQ(budget.TakeFree(5).Count(), 0);
    }
    EXPECT_EQ(budget.Free(), 3);
    orvo::ThreadBudget::Claim moved = budget.TakeFree(1);
    orvo::ThreadBudget::Claim into = std::move(moved);
    EXPECT_EQ(budget.Free(), 2);
    into = orvo::ThreadBudget::Claim();
    EXPECT_EQ(budget.Free(), 3);
}

// Rounds of two tasks that must run at once (each waits for the other) need two threads, not one per task.
TEST(ThreadBudget, ThreadsAreKeptForTheNextTasks)
{
    orvo::ThreadBudget budget(2);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    for (int round = 0; round < 20; ++round) {
        std::latch both(2);
        auto work = [&] {
            both.arrive_and_wait();
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
        };
        orvo::ThreadBudget::Task a = budget.Start(work);
        orvo::ThreadBudget::Task b = budget.Start(work);
        a.Wait();
        b.Wait();
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);

    orvo::ThreadBudget::Task failing = budget.Start([] { throw std::runtime_error("stage failed"); });
    EXPECT_THROW(failing.Wait(), std::runtime_error);
}

// Starts threads as std::thread does, except the at-th start (and, sticky, every later one), which fails the way
// std::thread does under a process or memory limit.
struct FailingStarts {
    int at = 0; // 1-based; 0: none fails
    bool sticky = false;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    std::thread operator()(std::function<void()> body) const
    {
        const int call = ++*calls;
        if (at > 0 && (call == at || (sticky && call > at)))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    }
};

// A crew gets the threads that start; a task that finds no thread throws and is never run later, when a thread
// falls idle (it would outlive what it captured); the threads that did start are used again.
TEST(ThreadBudget, AThreadThatCannotStartLeavesNoTaskBehind)
{
    std::atomic<int> ran{0};
    {
        const FailingStarts starts{2, true};
        orvo::ThreadBudget budget(4, starts);
        {
            orvo::ThreadBudget::Crew crew = budget.Ready(3);
            EXPECT_EQ(crew.Count(), 1);
            crew.Start([&] { ++ran; }).Wait();
            EXPECT_EQ(crew.Count(), 0);
            try {
                crew.Start([&] { ran += 100; });
                ADD_FAILURE() << "a crew without threads started a task";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
            }
        }
        std::latch release(1);
        orvo::ThreadBudget::Task first = budget.Start([&] {
            release.wait();
            ++ran;
        });
        EXPECT_THROW(budget.Start([&] { ran += 100; }), std::system_error);
        release.count_down();
        first.Wait();
        EXPECT_EQ(*starts.calls, 3);
        // The thread now idle takes the next task; none is waiting for it.
        budget.Start([&] { ++ran; }).Wait();
        EXPECT_EQ(*starts.calls, 3);
        EXPECT_EQ(budget.Free(), 4);
    }
    EXPECT_EQ(ran, 3);
}

// taskset -c 0 orvolimit must see one CPU, whatever the machine has.
TEST(ThreadBudget, AvailableCpusFollowTheAffinityMask)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(orvo::ThreadBudget::AvailableCpus(), CPU_COUNT(&original));
    int first = 0;
    while (!CPU_ISSET(first, &original))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int seen = orvo::ThreadBudget::AvailableCpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(seen, 1);
}

bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

struct JobRun {
    std::vector<std::uint8_t> audio; // as floats: every 16- and 24-bit sample exactly (a WAV's PEAK chunk holds the
                                     // time of writing, so the files' bytes may differ there)
    orvo::LimitSummary summary;
    int freeWhileRunning = -1000; // the budget's free CPUs seen from the progress callback
    int freeAfter = -1000;
};

// One LimitFile on a budget of cpus CPUs, the calling thread holding one of them as main and a batch worker do.
JobRun RunJob(const std::string& input, const std::string& output, int cpus, bool threads = true,
              const FailingStarts& starts = {}, orvo::SamplePath path = orvo::SamplePath::Auto)
{
    orvo::ThreadBudget budget(cpus, starts);
    JobRun run;
    {
        const orvo::ThreadBudget::Claim caller = budget.Take(1);
        orvo::LimitOptions options;
        options.input = input;
        options.output = output;
        options.force = true;
        options.threads = threads;
        options.keepEnvelope = true; // the gain trace's windows, for ExpectSameFigures
        options.path = path;
        run.summary = orvo::LimitFile(
            options, nullptr, [&](std::int64_t, std::int64_t, int) { run.freeWhileRunning = budget.Free(); }, &budget);
    }
    run.freeAfter = budget.Free();
    run.audio = ReadAudio(output, 32).samples;
    return run;
}

void ExpectSameFigures(const orvo::LimitSummary& a, const orvo::LimitSummary& b)
{
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_TRUE(SameBits(a.inputPeak, b.inputPeak));
    EXPECT_TRUE(SameBits(a.outputPeak, b.outputPeak));
    EXPECT_TRUE(SameBits(a.maxGainReductionDb, b.maxGainReductionDb));
    EXPECT_EQ(a.clippedSamples, b.clippedSamples);
    for (auto side : {&orvo::LimitSummary::inputLoudness, &orvo::LimitSummary::outputLoudness}) {
        EXPECT_EQ((a.*side).measured, (b.*side).measured);
        EXPECT_TRUE(SameBits((a.*side).integratedLufs, (b.*side).integratedLufs));
        EXPECT_TRUE(SameBits((a.*side).rangeLu, (b.*side).rangeLu));
        EXPECT_TRUE(SameBits((a.*side).samplePeak, (b.*side).samplePeak));
        EXPECT_TRUE(SameBits((a.*side).truePeak, (b.*side).truePeak));
    }
    ASSERT_EQ(a.envelope.size(), b.envelope.size());
    for (std::size_t i = 0; i < a.envelope.size(); ++i) {
        const orvo::EnvelopeColumn& x = a.envelope[i];
        const orvo::EnvelopeColumn& y = b.envelope[i];
        EXPECT_EQ(x.firstFrame, y.firstFrame);
        EXPECT_EQ(x.frames, y.frames);
        EXPECT_EQ(std::memcmp(x.inputPeak, y.inputPeak, sizeof(x.inputPeak)), 0) << "window " << i;
        EXPECT_EQ(std::memcmp(x.outputPeak, y.outputPeak, sizeof(x.outputPeak)), 0) << "window " << i;
        EXPECT_EQ(std::memcmp(&x.gainReductionDb, &y.gainReductionDb, sizeof(float)), 0) << "window " << i;
    }
}

// One to three pipeline threads give the same audio and figures; the job takes the CPUs its stages may have (two
// beyond its own for a long file: reading (and metering), limiting and writing; none for a short file) as far as
// they are free, and gives them back.
TEST(HostJob, EveryBudgetGivesTheSameAudioAndFigures)
{
    TempDir dir;
    struct Input {
        const char* name;
        int format;
        int channels;
        std::size_t frames;
        int wanted; // CPUs the job asks for beyond its own
    };
    const Input inputs[] = {
        {"long24.wav", WAV24, 2, 150000, 2}, // past the serial limit of 98304 frames: pipelined
        {"longmono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 120000, 2},
        {"longfloat.wav", WAVFLOAT, 2, 110000, 2},
        {"short16.wav", WAV16, 2, 40000, 0},
    };
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        const std::string path = dir / input.name;
        WriteAudio(path, input.format, input.channels, 48000, Program(input.frames * input.channels, 7));
        const std::string extension = std::string(input.name).substr(std::string(input.name).rfind('.'));
        const JobRun alone = RunJob(path, dir / ("serial" + extension), 8, false);
        EXPECT_EQ(alone.freeWhileRunning, 7);
        for (const int cpus : {1, 2, 3, 4, 8}) {
            SCOPED_TRACE(testing::Message() << cpus << " CPUs");
            const JobRun run = RunJob(path, dir / ("out" + extension), cpus);
            ASSERT_EQ(run.audio.size(), alone.audio.size());
            EXPECT_EQ(FirstDifference(run.audio, alone.audio), -1);
            ExpectSameFigures(run.summary, alone.summary);
            EXPECT_EQ(run.freeWhileRunning, std::max(0, cpus - 1 - input.wanted));
            EXPECT_EQ(run.freeAfter, cpus);
        }
    }
}

// Each thread start failing in turn (once, or from then on): the job runs its stages on the threads it got, with
// the same audio and figures, and gives its CPUs back.
TEST(HostJob, AThreadThatCannotStartLeavesTheJobOnFewerThreads)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV24, 2, 48000, Program(2 * 150000, 11));
    const JobRun alone = RunJob(dir / "in.wav", dir / "serial.wav", 8, false);
    const FailingStarts counted;
    RunJob(dir / "in.wav", dir / "out.wav", 8, true, counted);
    ASSERT_EQ(*counted.calls, 2); // the two stage threads beside the writer's
    for (int at = 1; at <= *counted.calls; ++at) {
        for (const bool sticky : {false, true}) {
            SCOPED_TRACE(testing::Message() << "start " << at << (sticky ? " on" : ""));
            const JobRun run = RunJob(dir / "in.wav", dir / "out.wav", 8, true, {at, sticky});
            EXPECT_EQ(FirstDifference(run.audio, alone.audio), -1);
            ExpectSameFigures(run.summary, alone.summary);
            EXPECT_EQ(run.freeWhileRunning, 8 - 1 - (at - 1)); // the crew stops at the first refusal
            EXPECT_EQ(run.freeAfter, 8);
            EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.wav", "out.wav", "serial.wav"}));
        }
    }
}

// A short file runs on one thread with a small block; read from a FIFO, whose length is unknown, the same audio
// runs pipelined with the large blocks. Both give the same audio and figures for lengths at the small block's
// edges: the limiter's delay ending inside the next block, the input ending on a block's end, a single frame.
TEST(HostJob, AShortFilesSmallBlockGivesThePipelinesAudioAndFigures)
{
    TempDir dir;
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::size_t frames : {std::size_t{1}, std::size_t{1990}, std::size_t{4096}, std::size_t{6100}}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        const std::string path = dir / "short.wav";
        WriteAudio(path, WAV24, 2, 48000, Program(frames * 2, 11));
        const JobRun file = RunJob(path, dir / "file.wav", 4);
        EXPECT_EQ(file.freeWhileRunning, 3);
        const std::string bytes = ReadBytes(path);
        std::thread feeder([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        });
        const JobRun piped = RunJob(fifo, dir / "piped.wav", 4);
        feeder.join();
        EXPECT_EQ(piped.freeWhileRunning, 1); // pipelined: the job's thread and its two stage threads
        ASSERT_EQ(file.audio.size(), piped.audio.size());
        EXPECT_EQ(FirstDifference(file.audio, piped.audio), -1);
        ExpectSameFigures(file.summary, piped.summary);
        EXPECT_EQ(file.summary.clampedSamples, piped.summary.clampedSamples);
    }
}

// An integer path on a float file reads and writes floats; its input is metered as the floats read, also where
// the meter takes a block after the writer made its output floats: the same input figures as the float path's.
TEST(HostJob, AnIntegerPathOnFloatsMetersTheFloatsRead)
{
    TempDir dir;
    const std::string path = dir / "in.wav";
    WriteAudio(path, WAVFLOAT, 2, 48000, Program(2 * 150000, 5));
    const JobRun floats = RunJob(path, dir / "float.wav", 1, false, {}, orvo::SamplePath::Float);
    ASSERT_TRUE(floats.summary.inputLoudness.measured);
    for (const int cpus : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << cpus << " CPUs");
        const JobRun run = RunJob(path, dir / "int.wav", cpus, true, {}, orvo::SamplePath::Int24);
        const orvo::LoudnessReport& a = run.summary.inputLoudness;
        const orvo::LoudnessReport& b = floats.summary.inputLoudness;
        EXPECT_TRUE(a.measured);
        EXPECT_TRUE(SameBits(a.integratedLufs, b.integratedLufs));
        EXPECT_TRUE(SameBits(a.rangeLu, b.rangeLu));
        EXPECT_TRUE(SameBits(a.samplePeak, b.samplePeak));
        EXPECT_TRUE(SameBits(a.truePeak, b.truePeak));
        // The output is metered too, and differs from the input (the limiter worked on it).
        EXPECT_FALSE(SameBits(run.summary.outputLoudness.integratedLufs, a.integratedLufs));
    }
}

// A cancel flag set while the stages run on their threads, or before the job starts, ends it with Interrupted
// and no output; an unthreaded job stops the same way.
TEST(HostJob, CancellationStopsTheJobAndLeavesNoOutput)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV24, 2, 48000, Program(2 * 400000, 3));
    for (const int cpus : {1, 3}) {
        for (const bool early : {false, true}) {
            SCOPED_TRACE(testing::Message() << cpus << " CPUs" << (early ? ", cancelled before it starts" : ""));
            orvo::ThreadBudget budget(cpus);
            const orvo::ThreadBudget::Claim caller = budget.Take(1);
            orvo::CancelFlag cancel{early ? 1 : 0};
            orvo::LimitOptions options;
            options.input = dir / "in.wav";
            options.output = dir / "out.wav";
            int blocks = 0;
            // Set from the calling thread while the reader and limiter run ahead on theirs.
            const orvo::ProgressCallback progress = [&](std::int64_t, std::int64_t, int) {
                if (++blocks == 2) cancel.store(1);
            };
            EXPECT_THROW(orvo::LimitFile(options, &cancel, progress, &budget), orvo::Interrupted);
            EXPECT_EQ(blocks, early ? 0 : 2);
            EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in.wav"});
            EXPECT_EQ(budget.Free(), cpus - 1);
        }
    }
}

// The job says it is limited once its audio is written and its stages' CPUs are given back, and before its output
// is in place (flushed to its disk and renamed).
TEST(HostJob, LimitedComesAfterTheAudioAndBeforeTheOutputIsInPlace)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV24, 2, 48000, Program(2 * 150000, 5));
    orvo::ThreadBudget budget(3);
    const orvo::ThreadBudget::Claim caller = budget.Take(1);
    orvo::LimitOptions options;
    options.input = dir / "in.wav";
    options.output = dir / "out.wav";
    int calls = 0;
    int freeWhileRunning = -1;
    int freeWhenLimited = -1;
    bool outputWhenLimited = true;
    options.limited = [&] {
        ++calls;
        freeWhenLimited = budget.Free();
        outputWhenLimited = std::filesystem::exists(dir / "out.wav");
    };
    orvo::LimitFile(
        options, nullptr, [&](std::int64_t, std::int64_t, int) { freeWhileRunning = budget.Free(); }, &budget);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(freeWhileRunning, 0);
    EXPECT_EQ(freeWhenLimited, 2);
    EXPECT_FALSE(outputWhenLimited);
    EXPECT_TRUE(std::filesystem::exists(dir / "out.wav"));
}

// -j files are limited at once, and a file that only waits for its disk gives its place to the next: each file
// here, once limited, waits until a later one has started, which a batch holding its places through the flush
// would never let happen (its last -j files would wait for each other); and no more than -j files are ever
// being limited. (-j 1 keeps the files one after the other: HostBatch tests their order.)
TEST(Batch, AFileWaitingForItsDiskLetsTheNextOneStart)
{
    for (const int jobs : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "-j " << jobs);
        orvo::ThreadBudget budget(jobs);
        const std::vector<orvo::BatchItem> items(8, orvo::BatchItem{"in.wav", "out.wav", ""});
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0, limiting = 0, mostLimiting = 0, leastFree = jobs, stalled = 0;
        const orvo::FileJob job = [&](const orvo::BatchItem&, const orvo::CancelFlag*, const orvo::ProgressCallback&,
                                      const std::function<void()>& limited) {
            std::unique_lock<std::mutex> lock(mutex);
            const int order = ++started;
            mostLimiting = std::max(mostLimiting, ++limiting);
            leastFree = std::min(leastFree, budget.Free());
            changed.notify_all();
            // The first files stay until -j of them are in, and a while longer, for one too many to show (a
            // correct batch passes whatever the timing).
            const auto full = [&] { return mostLimiting >= jobs || started == static_cast<int>(items.size()); };
            if (!changed.wait_for(lock, std::chrono::seconds(30), full)) ++stalled;
            if (order <= jobs) changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return limiting > jobs; });
            --limiting;
            lock.unlock();
            limited();
            lock.lock();
            const auto later = [&] { return started > order || started == static_cast<int>(items.size()); };
            if (!changed.wait_for(lock, std::chrono::seconds(30), later)) ++stalled;
            return 0;
        };
        orvo::BatchOptions options;
        options.jobs = jobs;
        options.threads = &budget;
        const orvo::BatchTotals totals = orvo::RunBatch(items, options, job);
        EXPECT_EQ(stalled, 0);
        EXPECT_EQ(totals.written, 8);
        EXPECT_EQ(mostLimiting, jobs);
        EXPECT_EQ(leastFree, 0); // the files being limited hold the CPUs, those waiting for their disk none
        EXPECT_EQ(budget.Free(), jobs);
    }
}

// A batch at -j 3 with each thread start failing in turn (once, or from then on; its workers' and its files'
// stages'): every file is written, the same bits as alone, with nothing else left in the folder; with no worker at
// all, the calling thread limits the files.
TEST(Batch, AThreadThatCannotStartLeavesTheBatchOnFewerWorkers)
{
    TempDir dir;
    constexpr int FILES = 4;
    std::vector<orvo::BatchItem> items;
    std::vector<std::vector<std::uint8_t>> alone;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wav";
        WriteAudio(dir / name, WAV16, 2, 44100, Program(2 * (i % 2 == 0 ? 130000 : 30000), 20 + i));
        alone.push_back(RunJob(dir / name, dir / "alone.wav", 1, false).audio);
        items.push_back({dir / name, dir / ("out" + std::to_string(i) + ".wav"), ""});
    }
    std::filesystem::remove(dir / "alone.wav");
    const auto runBatch = [&](const FailingStarts& starts) {
        orvo::ThreadBudget budget(8, starts);
        orvo::BatchOptions options;
        options.jobs = 3;
        options.threads = &budget;
        std::atomic<int> failures{0};
        const orvo::BatchTotals totals =
            orvo::RunBatch(items, options,
                           [&](const orvo::BatchItem& item, const orvo::CancelFlag* cancel,
                               const orvo::ProgressCallback& progress, const std::function<void()>& limited) {
                               orvo::LimitOptions job;
                               job.input = item.input;
                               job.output = item.output;
                               job.force = true;
                               job.limited = limited;
                               try {
                                   orvo::LimitFile(job, cancel, progress, &budget);
                               } catch (const std::exception&) {
                                   ++failures;
                                   return orvo::EXIT_FILE_ERROR;
                               }
                               return 0;
                           });
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(totals.written, FILES);
        EXPECT_EQ(budget.Free(), 8);
    };
    const FailingStarts counted;
    runBatch(counted);
    ASSERT_GE(*counted.calls, 4); // the workers, and stages beside the long files
    for (int at = 1; at <= *counted.calls; ++at) {
        for (const bool sticky : {false, true}) {
            SCOPED_TRACE(testing::Message() << "start " << at << (sticky ? " on" : ""));
            for (const auto& item : items)
                std::filesystem::remove(item.output);
            runBatch({at, sticky});
            for (int i = 0; i < FILES; ++i)
                EXPECT_EQ(FirstDifference(ReadAudio(items[i].output, 32).samples, alone[i]), -1) << items[i].output;
            EXPECT_EQ(ListDir(dir.Path()).size(), 2u * FILES);
        }
    }
}

// A loudness target's plan and its file, as orvolimit --target-loudness runs them, with each thread start failing
// in turn (once, or from then on): the same plan and bits as on one thread.
TEST(TargetPlan, AThreadThatCannotStartLeavesThePlanOnFewerThreads)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAVFLOAT, 2, 48000, Swells(48000, 8, 2, 9));
    const auto targeted = [&](int cpus, const FailingStarts& starts) {
        orvo::ThreadBudget budget(cpus, starts);
        const orvo::ThreadBudget::Claim caller = budget.Take(1);
        const orvo::TargetPlan plan = orvo::PlanTarget({dir / "in.wav"}, {-17.0, -1.0}, nullptr, &budget);
        orvo::LimitOptions options;
        options.input = dir / "in.wav";
        options.output = dir / "out.wav";
        options.force = true;
        orvo::ApplyTargetPlan(plan, options);
        orvo::LimitFile(options, nullptr, {}, &budget);
        EXPECT_EQ(budget.Free(), cpus - 1);
        EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.wav", "out.wav"}));
        return std::pair(plan, ReadAudio(dir / "out.wav", 32).samples);
    };
    const auto [one, alone] = targeted(1, {});
    ASSERT_GE(one.limiterPasses, 2);
    const FailingStarts counted;
    targeted(8, counted);
    ASSERT_GE(*counted.calls, 3);
    for (int at = 1; at <= *counted.calls; ++at) {
        for (const bool sticky : {false, true}) {
            SCOPED_TRACE(testing::Message() << "start " << at << (sticky ? " on" : ""));
            const auto [plan, audio] = targeted(8, {at, sticky});
            EXPECT_TRUE(SameBits(plan.inputGainDb, one.inputGainDb));
            EXPECT_TRUE(SameBits(plan.outputTrimDb, one.outputTrimDb));
            EXPECT_TRUE(SameBits(plan.predictedTruePeakDb, one.predictedTruePeakDb));
            EXPECT_EQ(plan.limiterPasses, one.limiterPasses);
            EXPECT_EQ(FirstDifference(audio, alone), -1);
        }
    }
}

} // namespace
