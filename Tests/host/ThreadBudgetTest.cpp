// The run's thread budget: claims never take more CPUs than it has free, its threads are reused, it follows the
// affinity mask; a file job on any budget writes the same audio and figures, takes the threads it may have,
// gives them back, and stops when cancelled; a batch limits -j files at once and lets the next one start while a
// finished one waits for its disk.
#include "ThreadBudget.h"
#include "Batch.h"
#include "HostCore.h"
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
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
              orvo::SamplePath path = orvo::SamplePath::Auto)
{
    orvo::ThreadBudget budget(cpus);
    JobRun run;
    {
        const orvo::ThreadBudget::Claim caller = budget.Take(1);
        orvo::LimitOptions options;
        options.input = input;
        options.output = output;
        options.force = true;
        options.threads = threads;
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

// An integer path on a float file reads and writes floats; its input is metered as the floats read, also where
// the meter takes a block after the writer made its output floats: the same input figures as the float path's.
TEST(HostJob, AnIntegerPathOnFloatsMetersTheFloatsRead)
{
    TempDir dir;
    const std::string path = dir / "in.wav";
    WriteAudio(path, WAVFLOAT, 2, 48000, Program(2 * 150000, 5));
    const JobRun floats = RunJob(path, dir / "float.wav", 1, false, orvo::SamplePath::Float);
    ASSERT_TRUE(floats.summary.inputLoudness.measured);
    for (const int cpus : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << cpus << " CPUs");
        const JobRun run = RunJob(path, dir / "int.wav", cpus, true, orvo::SamplePath::Int24);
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

} // namespace
