// The streaming job: the pieces of job/ (reader, limiter, meter, writer) on one sample path's codec, run one after
// the other or overlapping on as many threads as the run's ThreadBudget spares (HostCore.h), grouped by the stage
// plan (job/StagePlan.h).
#include "Formats.h"
#include "GainTrace.h"
#include "HostCore.h"
#include "Levels.h"
#include "LimiterGains.h"
#include "Loudness.h"
#include "Metadata.h"
#include "SoundFiles.h"
#include "ThreadBudget.h"
#include "job/Block.h"
#include "job/Limiter.h"
#include "job/MeterStage.h"
#include "job/Reader.h"
#include "job/StagePlan.h"
#include "job/Writer.h"

#include <OrvoLimiter.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace orvo {

namespace {

using job::Block;
using job::IO_FRAMES;
using job::LATENCY;
using job::MAX_THREADS;
using job::Measures;
using job::Peaks;
using job::PlanStages;
using job::Stage;
using job::StagePlan;
using job::Transfer;

// A regular file of at most this many frames is read, limited and written on the calling thread.
constexpr std::int64_t SERIAL_FRAMES = 12 * IO_FRAMES;

bool IsShortFile(const InputFile& input)
{
    return !input.IsPipe() && input.DeclaredFrames() >= 0 && input.DeclaredFrames() <= SERIAL_FRAMES;
}

// Whether a file's disk writes start before the flush that precedes its rename: its first half once written
// (the job's progress), the rest once the audio is done (LimitFile), so that the flush finds little left to wait
// for. Only a short file alone: a batch's file waits for its disk holding no CPU, beside the next file's work
// (starting the writes on the job's own time measured slower there), and a long file's are the kernel's to start.
bool FlushesEarly(const LimitOptions& options, const InputFile& input)
{
    return IsShortFile(input) && !options.limited;
}

// A closable hand-over point between two stages.
template <class T> class Channel {
  public:
    void Push(T item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(item);
        }
        ready_.notify_one();
    }
    // False once closed, or once stop() says so (asked every tenth of a second while waiting).
    template <class Stop = bool (*)()>
    bool Pop(
        T* item, Stop stop = [] { return false; })
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ready_.wait_for(lock, std::chrono::milliseconds(100), [this] { return closed_ || !items_.empty(); })) {
            if (stop()) return false;
        }
        if (closed_) return false;
        *item = items_.front();
        items_.pop_front();
        return true;
    }
    void Close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

// The pipeline of one file: its reader, limiter, meter (its floats, then the meter) and writer, each touching only
// its own state and the block in hand, so that they run on threads of their own as the stage plan groups them,
// passing the blocks of a fixed pool along: memory stays constant.
template <class Codec> class Job {
  public:
    // threads: how many threads the stages run on (Run); one runs them one after the other with a single block.
    Job(const LimitOptions& options, InputFile& input, OutputFile& output, Measures& measures, Transfer in,
        Transfer out, int threads)
        : input_(input), plan_(PlanStages(threads, measures.loudness != nullptr)), threads_(plan_.threads),
          reader_(input, in, Aligning(options), GainFactor(options.inputGainDb),
                  measures.loudness != nullptr && in == Transfer::Bytes),
          limiter_(Codec::BITS, Codec::BYTES, input.Info().samplerate, options.bypass, input.Path()),
          writer_(output, measures, input.Info().channels, out, Aligning(options), Delay(options),
                  GainFactor(options.outputTrimDb))
    {
        if (measures.loudness)
            meter_.emplace(*measures.loudness, input.Info().channels, Aligning(options),
                           GainFactor(options.outputTrimDb), in, plan_.meterDecodes);
        const bool metered = meter_.has_value();
        const bool meterOutput = metered && !meter_->DecodesOutput();
        const bool meterInput = metered && job::MeterStage<Codec>::ConvertsInput(in);
        const std::int64_t blockFrames = IsShortFile(input) ? job::SHORT_BLOCK_FRAMES : IO_FRAMES;
        for (auto& block : std::span(pool_, threads_ > 1 ? POOL_BLOCKS : 1))
            block.Allocate(blockFrames, input.Info().channels, in != Transfer::Bytes, in == Transfer::Floats,
                           out == Transfer::Floats, meterOutput, meterInput);
    }

    // Runs the stages on the calling thread and threads - 1 more from crew, under the caller's claim:
    // the plan's stages, in order, fall into one group per thread, the last group (the writer's) on the calling
    // thread; one thread runs them all in order.
    // After each written block, keepGoing(framesRead) (progress, cancellation) decides whether to go on, and
    // while waiting for one, stop(). Rethrows the first failure.
    template <class KeepGoing, class Stop> Peaks Run(ThreadBudget::Crew& crew, KeepGoing keepGoing, Stop stop)
    {
        if (threads_ == 1) {
            Block<Codec>& block = pool_[0];
            do {
                for (int stage = 0; stage < plan_.stages; ++stage)
                    RunStageOf(stage, block);
            } while (!block.last && keepGoing(block.framesRead));
        } else {
            RunPipeline(crew, keepGoing, stop);
        }
        Peaks peaks;
        peaks.frames = reader_.FramesRead();
        peaks.inputPeak = reader_.Peak();
        peaks.outputPeak = writer_.Peak();
        return peaks;
    }

  private:
    // The stages on their threads: group g's blocks come from channels[g], the writer's group runs here; with
    // stages returning to the first group, the last block goes back to it before the pipeline ends.
    template <class KeepGoing, class Stop> void RunPipeline(ThreadBudget::Crew& crew, KeepGoing& keepGoing, Stop& stop)
    {
        const int groups = threads_;
        auto runStages = [this](int from, int to, Block<Codec>& block) {
            for (int stage = from; stage < to; ++stage)
                RunStageOf(stage, block);
        };
        // channels[g] feeds group g; channels[0] holds the free blocks, and those back from the writer whose
        // way the first group finishes. returned: the last block, its way finished there.
        Channel<Block<Codec>*> channels[MAX_THREADS];
        Channel<Block<Codec>*> returned;
        for (auto& block : pool_)
            channels[0].Push(&block);
        // However the writing ends, the helpers are stopped and waited for before their state is read or the
        // blocks go away. A reader blocked on a stalled pipe is released by stopping the input's feeding.
        struct Joiner {
            std::span<Channel<Block<Codec>*>> channels;
            Channel<Block<Codec>*>* returned;
            std::vector<ThreadBudget::Task> tasks;
            InputFile* input;
            ~Joiner()
            {
                for (auto& channel : channels)
                    channel.Close();
                returned->Close();
                input->Stop();
                for (auto& task : tasks) {
                    try {
                        task.Wait();
                    } catch (...) { // a stage records its failures in the block it had
                    }
                }
            }
        } joiner{std::span(channels, static_cast<std::size_t>(groups)), &returned, {}, &input_};
        joiner.tasks.reserve(MAX_THREADS); // a started task is always waited for
        const auto& first = plan_.first;
        const int returning = plan_.Returning();
        joiner.tasks.push_back(crew.Start([&, returning] {
            RunFirstStages(
                channels[0], channels[1], returned,
                [&](Block<Codec>& b) { runStages(first[0], first[0] + returning, b); },
                [&](Block<Codec>& b) { runStages(first[0] + returning, first[1], b); }, returning > 0);
        }));
        for (int group = 1; group + 1 < groups; ++group) {
            auto& from = channels[group];
            auto& to = channels[group + 1];
            joiner.tasks.push_back(crew.Start([&from, &to, &runStages, &first, group] {
                RunStage(from, to, [&](Block<Codec>& b) { runStages(first[group], first[group + 1], b); });
            }));
        }

        Block<Codec>* block = nullptr;
        while (channels[groups - 1].Pop(&block, stop)) {
            if (block->error) std::rethrow_exception(block->error);
            runStages(first[groups - 1], first[groups], *block);
            if (block->last) {
                // Its way ends on the first group's thread, as the blocks before it did.
                if (returning > 0) {
                    channels[0].Push(block);
                    if (returned.Pop(&block, stop) && block->error) std::rethrow_exception(block->error);
                }
                break;
            }
            if (!keepGoing(block->framesRead)) break;
            channels[0].Push(block);
        }
    }

    // Bypassed audio is not delayed by the library.
    static std::int64_t Delay(const LimitOptions& options) { return options.bypass ? 0 : LATENCY; }
    // The frames of silence after the input and the output frames dropped that align the output with the input.
    static std::int64_t Aligning(const LimitOptions& options) { return options.raw ? 0 : Delay(options); }

    // One helper stage: takes blocks from `from`, works on those without an error so far, and passes every block
    // on (once passed, it belongs to the next stage). A failure is recorded in the block and ends the stream.
    template <class Work> static void RunStage(Channel<Block<Codec>*>& from, Channel<Block<Codec>*>& to, Work work)
    {
        Block<Codec>* block = nullptr;
        while (from.Pop(&block)) {
            if (!block->error) Attempt(*block, work);
            const bool last = block->last;
            to.Push(block);
            if (last) break;
        }
    }

    // The first group: on each block that comes back (returning), the last stages of its way, then its first
    // stages (reading) into it. After the last block is read, the blocks still on their way are finished as they
    // come back, the last into `returned`.
    template <class Finish, class Start>
    static void RunFirstStages(Channel<Block<Codec>*>& from, Channel<Block<Codec>*>& to,
                               Channel<Block<Codec>*>& returned, Finish finish, Start start, bool returning)
    {
        Block<Codec>* block = nullptr;
        bool reading = true;
        while (from.Pop(&block)) {
            if (returning && block->onItsWay) {
                block->onItsWay = false;
                const bool last = block->last;
                Attempt(*block, finish);
                if (last) {
                    returned.Push(block);
                    break;
                }
                if (block->error) { // for the writer to report
                    to.Push(block);
                    break;
                }
            }
            if (!reading) continue;
            Attempt(*block, start);
            block->onItsWay = true;
            reading = !block->last;
            const bool last = block->last && !returning;
            to.Push(block);
            if (last) break;
        }
    }

    template <class Work> static void Attempt(Block<Codec>& block, Work& work)
    {
        try {
            work(block);
        } catch (...) {
            block.error = std::current_exception();
            block.last = true;
        }
    }

    static constexpr int POOL_BLOCKS = 5;

    // The plan's stage at that place in a block's way. (A switch, not a table of member-function pointers: GCC
    // 12's bounds sanitizer misreads the index into such a table.)
    void RunStageOf(int position, Block<Codec>& block)
    {
        switch (plan_.At(position)) {
        case Stage::Read:
            reader_.Read(block);
            break;
        case Stage::Limit:
            limiter_.Limit(block.stereo.data(), block.frames);
            break;
        case Stage::MeterFloats:
            meter_->Convert(block);
            break;
        case Stage::Meter:
            meter_->Meter(block);
            break;
        case Stage::Write:
            writer_.Write(block);
            break;
        }
    }

    InputFile& input_;
    const StagePlan plan_;
    const int threads_;
    job::Reader<Codec> reader_;
    job::Limiter limiter_;
    std::optional<job::MeterStage<Codec>> meter_;
    job::Writer<Codec> writer_;
    Block<Codec> pool_[POOL_BLOCKS];
};

template <class Codec>
Peaks Run(const LimitOptions& options, InputFile& input, OutputFile& output, Measures& measures, Transfer in,
          Transfer out, ThreadBudget::Crew& crew, int threads, const CancelFlag* cancel,
          const ProgressCallback& progress)
{
    Job<Codec> job(options, input, output, measures, in, out, threads);
    const std::int64_t total = input.DeclaredFrames();
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0; };
    if (cancelled()) throw Interrupted();
    bool flushLeft = FlushesEarly(options, input);
    Peaks peaks;
    try {
        peaks = job.Run(
            crew,
            [&](std::int64_t framesRead) {
                if (cancelled()) return false;
                if (progress) progress(framesRead, total, input.Info().samplerate);
                if (flushLeft && 2 * framesRead >= total) {
                    output.StartFlush();
                    flushLeft = false;
                }
                return true;
            },
            cancelled);
    } catch (const HostError&) {
        // A read cut short by the cancellation is its doing, not a damaged file.
        if (cancelled()) throw Interrupted();
        throw;
    }
    if (cancelled()) throw Interrupted();
    return peaks;
}

LoudnessReport Report(const LoudnessFigures& figures)
{
    LoudnessReport report;
    if (!figures.measured) return report;
    report.measured = true;
    report.integratedLufs = figures.integratedLufs;
    report.rangeLu = figures.rangeLu;
    report.samplePeak = figures.samplePeak;
    report.truePeak = figures.truePeak;
    return report;
}

// What LimitFile writes: the format chosen for the output (outInfo, as the summary names it) and the one opened
// (written: RF64 where a WAV could outgrow 4 GB), and the frames the container can hold.
struct OutputPlan {
    SF_INFO outInfo{};
    SF_INFO written{};
    bool rf64 = false;
    std::int64_t capacity = 0;
};

// Picks the sample path (into summary) and the output's format; refuses what cannot be written.
OutputPlan PlanOutput(const LimitOptions& options, const InputFile& input, const OutputTarget& target,
                      LimitSummary& summary)
{
    const SF_INFO& info = input.Info();
    summary.path = options.path == SamplePath::Auto ? AutoSamplePath(info.format) : options.path;
    if ((options.inputGainDb != 0.0 || options.outputTrimDb != 0.0) && summary.path != SamplePath::Float)
        throw HostError(options.input, "a gain before or after the limiter needs the float path");
    OutputChoice choice = ChooseOutputFormat(info, IsStandardStream(options.output) ? "" : options.output,
                                             options.container, options.sampleFormat, summary.path);
    if (choice.format == 0) throw HostError(options.output, choice.problem);
    summary.warnings = choice.warnings;
    OutputPlan plan;
    plan.outInfo.samplerate = info.samplerate;
    plan.outInfo.channels = info.channels;
    plan.outInfo.format = choice.format;

    // A WAV that could pass 4 GB (hours of audio, or a pipe of unknown length) is written as RF64, which
    // libsndfile turns back into plain WAV on closing when the data stayed small. Other containers with 32-bit
    // sizes refuse what they cannot hold instead of wrapping: before writing when the length is known.
    const std::int64_t outputFrames = input.DeclaredFrames();
    plan.rf64 = (plan.outInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
                MayOutgrowWav(plan.outInfo.format, info.channels, outputFrames) && !target.stream;
    plan.written = plan.outInfo;
    if (plan.rf64) plan.written.format = (plan.outInfo.format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
    plan.capacity = ContainerCapacity(plan.written.format, info.channels);
    if (outputFrames > plan.capacity)
        throw HostError(options.output, "is more audio than the container's 32-bit sizes can hold (4 GiB); choose "
                                        "-t caf, w64 or rf64");
    return plan;
}

Measures MakeMeasures(const LimitOptions& options, const SF_INFO& info, bool metered, int outputIntegerBits)
{
    Measures measures;
    // A rate the meter cannot take (below 4 kHz) leaves the file unmetered, not unlimited.
    if (metered) measures.loudness = std::make_unique<JobLoudnessMeter>(info.channels, info.samplerate);
    measures.clips = std::make_unique<ClipCounter>(outputIntegerBits);
    if (!options.bypass) measures.clamps = std::make_unique<ClampCounter>();
    measures.trace = std::make_unique<GainTrace>(info.samplerate, IdleGain(), !options.bypass, options.trace,
                                                 options.keepEnvelope, options.force);
    return measures;
}

// Runs the job on the sample path's codec. An integer path on a float file reads and writes floats, rounded and
// scaled by the path's codec. A stereo file in and out whose PCM bytes are the library's (little-endian 16 or
// packed 24 bits) skips libsndfile's conversions to and from int, and its reads and writes in small pieces.
Peaks RunPath(SamplePath path, const LimitOptions& options, InputFile& input, OutputFile& output, int writtenFormat,
              Measures& measures, ThreadBudget::Crew& crew, int threads, const CancelFlag* cancel,
              const ProgressCallback& progress)
{
    const SF_INFO& info = input.Info();
    auto transfers = [&](int subtype) {
        const bool raw = std::endian::native == std::endian::little && info.channels == 2 &&
                         CarriesRawBytes(input.Handle(), info.format, subtype) &&
                         CarriesRawBytes(output.Handle(), writtenFormat, subtype);
        if (raw) return std::pair(Transfer::Bytes, Transfer::Bytes);
        return std::pair(HoldsIntegers(info.format) ? Transfer::Samples : Transfer::Floats,
                         HoldsIntegers(writtenFormat) ? Transfer::Samples : Transfer::Floats);
    };
    switch (path) {
    case SamplePath::Int16: {
        const auto [in, out] = transfers(SF_FORMAT_PCM_16);
        return Run<frontend::Int16Codec>(options, input, output, measures, in, out, crew, threads, cancel, progress);
    }
    case SamplePath::Int24: {
        const auto [in, out] = transfers(SF_FORMAT_PCM_24);
        return Run<frontend::Int24MsbCodec>(options, input, output, measures, in, out, crew, threads, cancel, progress);
    }
    default:
        return Run<frontend::Float32Codec>(options, input, output, measures, Transfer::Samples, Transfer::Samples, crew,
                                           threads, cancel, progress);
    }
}

// The finished job's figures into the summary.
void Summarise(const LimitOptions& options, const Peaks& peaks, const Measures& measures, LimitSummary& summary)
{
    summary.frames = peaks.frames;
    summary.inputPeak = peaks.inputPeak;
    summary.outputPeak = peaks.outputPeak;
    summary.maxGainReductionDb = measures.trace->MaxGainReductionDb();
    if (measures.loudness) {
        summary.inputLoudness = Report(measures.loudness->Input());
        summary.outputLoudness = Report(measures.loudness->Output());
    }
    // A targeted run measured its input before the gain it applies; the meter saw the same samples.
    if (options.knownInput.measured) summary.inputLoudness = options.knownInput;
    summary.clippedSamples = measures.clips->Count();
    summary.clampedSamples = measures.clamps ? measures.clamps->Count() : 0;
    if (options.keepEnvelope) summary.envelope = measures.trace->Envelope();
}

} // namespace

float GainFactor(double db)
{
    return db == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, db / 20.0));
}

LimitSummary LimitFile(const LimitOptions& options, const CancelFlag* cancel, const ProgressCallback& progress,
                       ThreadBudget* budget)
{
    const auto start = std::chrono::steady_clock::now();
    InputFile input(options.input);
    const SF_INFO& info = input.Info();
    if (info.channels > 2)
        throw HostError(options.input, "has " + std::to_string(info.channels) +
                                           " channels; only mono and stereo files can be limited");
    if (info.samplerate <= 0) throw HostError(options.input, "has no valid sample rate");
    const OutputTarget target = ResolveOutput(&input.Stat(), options.output, options.force);

    LimitSummary summary;
    const OutputPlan plan = PlanOutput(options, input, target, summary);
    const SF_INFO& written = plan.written;
    // Read before the audio.
    const Metadata metadata =
        ReadMetadata(input.Handle(), input.IsPipe() || IsStandardStream(options.input) ? "" : options.input);
    OutputFile output(target, written, plan.rf64, plan.capacity);
    if (IsLossy(written.format)) output.SetQuality(options.quality);
    // Aligned output keeps every marker on its sample; the raw stream is later by the library's delay.
    const std::int64_t shift = options.raw && !options.bypass ? LATENCY : 0;
    summary.metadataDropped = WriteMetadata(output.Handle(), written.format, metadata, shift);

    std::optional<ThreadBudget> own;
    ThreadBudget::Claim caller;
    if (budget == nullptr) {
        budget = &own.emplace(ThreadBudget::AvailableCpus());
        caller = budget->Take(1);
    }
    const bool metered = options.meter && info.samplerate >= meter::MIN_RATE;
    // The calling thread is the job's own; the pipeline asks for one thread per further stage, a short regular file
    // for none.
    const bool pipelined = !IsShortFile(input);
    const int wanted = !options.threads || !pipelined ? 0 : PlanStages(MAX_THREADS, metered).threads - 1;
    summary.outputIntegerBits = IntegerBits(written.format);
    Measures measures = MakeMeasures(options, info, metered, summary.outputIntegerBits);
    Peaks peaks;
    {
        ThreadBudget::Claim helpers = budget->TakeFree(wanted);
        // Threads that cannot be started (a process or memory limit) leave the stages on fewer: the same audio.
        ThreadBudget::Crew crew = budget->Ready(helpers.Count());
        helpers.Keep(crew.Count());
        const int threads = 1 + crew.Count();
        peaks =
            RunPath(summary.path, options, input, output, written.format, measures, crew, threads, cancel, progress);
    }
    // The rest of the audio goes to the disk while the figures are gathered.
    if (FlushesEarly(options, input)) output.StartFlush();
    measures.trace->Finish();
    summary.sampleRate = info.samplerate;
    summary.channels = info.channels;
    summary.outputFormat = plan.outInfo.format;
    Summarise(options, peaks, measures, summary);
    if (options.verify) options.verify(summary);
    // The figures are in the summary: the meter's and the trace's memory goes before the wait for the disk.
    measures = Measures{};
    if (options.limited) options.limited();
    output.Commit();
    summary.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return summary;
}

} // namespace orvo
