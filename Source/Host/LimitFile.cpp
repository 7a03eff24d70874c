// The streaming job: read a block, hand it to the library in calls of at most ORVO_MAX_BLOCK_FRAMES frames,
// write it; the stages (reading, limiting, metering, writing) overlap on as many threads as the run's
// ThreadBudget spares (HostCore.h).
#include "ClampCounter.h"
#include "Formats.h"
#include "GainTrace.h"
#include "HostCore.h"
#include "LimiterGains.h"
#include "Loudness.h"
#include "Metadata.h"
#include "SoundFiles.h"
#include "StagePlan.h"
#include "ThreadBudget.h"

#include <OrvoLimiter.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace orvo {

namespace {

// Frames per file read and write; large enough that libsndfile's per-call cost vanishes.
constexpr std::int64_t IO_FRAMES = 8192;
constexpr std::int64_t LATENCY = ORVO_LATENCY_FRAMES;
// A regular file of at most this many frames is read, limited and written on the calling thread.
constexpr std::int64_t SERIAL_FRAMES = 12 * IO_FRAMES;

// How each sample path moves samples between libsndfile's buffers and the library's interleaved stereo frames.
struct Int16Path {
    using FileSample = short;
    static constexpr std::uint8_t bits = 16;
    static constexpr std::size_t bytes = 2;
    static constexpr float scale = 1.0f / 32768.0f;
    static void Store(std::uint8_t* at, short value) { std::memcpy(at, &value, sizeof(value)); }
    static short Load(const std::uint8_t* at)
    {
        short value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    static float Magnitude(short value) { return std::fabs(static_cast<float>(value)) * scale; }
    static short FromFloat(float x)
    {
        const float v = x * 32768.0f;
        if (!(v > -32768.0f)) return v == v ? -32768 : 0; // NaN carries no level
        if (v >= 32767.0f) return 32767;
        return static_cast<short>(std::lrintf(v));
    }
    static float ToFloat(short value) { return static_cast<float>(value) * scale; }
};

// libsndfile returns 24-bit PCM in the top three bytes of an int; the library takes the packed little-endian
// three bytes.
struct Int24Path {
    using FileSample = int;
    static constexpr std::uint8_t bits = 24;
    static constexpr std::size_t bytes = 3;
    static constexpr float scale = 1.0f / 2147483648.0f;
    static void Store(std::uint8_t* at, int value)
    {
        const auto bits32 = static_cast<std::uint32_t>(value);
        at[0] = static_cast<std::uint8_t>(bits32 >> 8);
        at[1] = static_cast<std::uint8_t>(bits32 >> 16);
        at[2] = static_cast<std::uint8_t>(bits32 >> 24);
    }
    static int Load(const std::uint8_t* at)
    {
        const std::uint32_t bits32 = (static_cast<std::uint32_t>(at[0]) << 8) |
                                     (static_cast<std::uint32_t>(at[1]) << 16) |
                                     (static_cast<std::uint32_t>(at[2]) << 24);
        return static_cast<int>(bits32);
    }
    static float Magnitude(int value) { return std::fabs(static_cast<float>(value)) * scale; }
    static int FromFloat(float x)
    {
        const float v = x * 8388608.0f;
        if (!(v > -8388608.0f)) return v == v ? INT32_MIN : 0;
        if (v >= 8388607.0f) return 8388607 * 256;
        return static_cast<int>(std::lrintf(v)) * 256;
    }
    static float ToFloat(int value) { return static_cast<float>(value) * scale; }
};

struct FloatPath {
    using FileSample = float;
    static constexpr std::uint8_t bits = 32;
    static constexpr std::size_t bytes = 4;
    static void Store(std::uint8_t* at, float value) { std::memcpy(at, &value, sizeof(value)); }
    static float Load(const std::uint8_t* at)
    {
        float value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    // NaN compares false everywhere, so it never becomes a peak.
    static float Magnitude(float value) { return std::fabs(value); }
    static float FromFloat(float x) { return x; }
    static float ToFloat(float value) { return value; }
};

template <class Path> struct Block {
    std::int64_t frames = 0;                       // frames in this block (input and tail silence)
    std::int64_t framesRead = 0;                   // input frames read up to the end of this block
    bool last = false;                             // nothing follows
    std::exception_ptr error;                      // the stage that failed, passed on to the writer
    std::vector<typename Path::FileSample> input;  // interleaved, the file's channel count
    std::vector<std::uint8_t> stereo;              // the library's interleaved stereo frames, limited in place
    std::vector<float> level;                      // |input| per stereo sample, LATENCY frames of history first
    std::vector<typename Path::FileSample> output; // interleaved, the file's channel count
    std::vector<float> outputLevel;                // |output| per stereo sample
    std::vector<float> floats; // interleaved, the file's channel count: where the path's samples are converted
    // The meter's floats (MeterFloatsBlock): the input frames read up to this block, the output frames it holds.
    std::int64_t meterInputFrames = 0;
    std::int64_t meterOutputFrames = 0;
    std::vector<float> meterInput;
    std::vector<float> meterOutput;
};

struct Meter {
    std::int64_t frames = 0; // input frames read
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
};

// What the job measures besides the audio, each part fed by one stage only.
struct Measures {
    std::unique_ptr<JobLoudnessMeter> loudness; // the meter stage's: input and output
    std::unique_ptr<ClipCounter> clips;
    std::unique_ptr<ClampCounter> clamps; // while limiting: bypassed audio is not clamped
    std::unique_ptr<GainTrace> trace;
};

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

// The stages of the job. Each touches only its own members and the block in hand, so reading, limiting, metering
// and writing run on threads of their own, passing the blocks of a fixed pool along: memory stays constant.
template <class Path> class Job {
  public:
    // convertInput: the file is read as float and rounded to the path's integers here (libsndfile would not
    // scale them); convertOutput: the path's integers are written as floats scaled to full scale 1.0.
    // threads: how many threads the stages run on (Run); one runs them one after the other with a single block.
    // rawIO: stereo files whose bytes are the library's frames, read into and written from its buffer as
    // they are.
    Job(const LimitOptions& options, InputFile& input, OutputFile& output, Measures& measures, bool convertInput,
        bool convertOutput, int threads, bool rawIO)
        : input_(input), output_(output), measures_(measures), channels_(input.Info().channels),
          bypass_(options.bypass), convertInput_(convertInput), convertOutput_(convertOutput),
          plan_(PlanStages(threads, measures.loudness != nullptr)), threads_(plan_.threads), rawIO_(rawIO),
          gain_(GainFactor(options.inputGainDb)), trim_(GainFactor(options.outputTrimDb))
    {
        // Bypassed audio is not delayed by the library.
        latency_ = options.bypass ? 0 : LATENCY;
        tail_ = options.raw ? 0 : latency_;
        skip_ = options.raw ? 0 : latency_;
        meterSkip_ = skip_;
        levelHistory_.assign(LATENCY * 2, 0.0f);
        for (auto& block : std::span(pool_, threads_ > 1 ? POOL_BLOCKS : 1)) {
            block.input.resize(IO_FRAMES * channels_);
            block.stereo.resize(IO_FRAMES * 2 * Path::bytes);
            block.level.assign((LATENCY + IO_FRAMES) * 2, 0.0f);
            block.output.resize(IO_FRAMES * channels_);
            block.outputLevel.resize(IO_FRAMES * 2);
            if (convertInput_ || convertOutput_) block.floats.resize(IO_FRAMES * channels_);
            if (measures.loudness) {
                if (!convertInput_ && !std::is_same_v<Path, FloatPath>) block.meterInput.resize(IO_FRAMES * channels_);
                block.meterOutput.resize(IO_FRAMES * channels_);
            }
        }

        instance_ = InitEffect(Path::bits, 2, 1, static_cast<std::uint32_t>(input.Info().samplerate));
        if (instance_ == nullptr) throw HostError(input.Path(), "the limiter could not be created");
        if (options.bypass) {
            const std::int32_t on = BYPASS_ON;
            SetParam(instance_, PARAM_BYPASS, &on);
        }
    }
    ~Job() { Deallocate(instance_); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs the stages on the calling thread and threads - 1 more started from budget, under the caller's claim:
    // the stages, in order, fall into one group per thread, the last group (the writer's) on the calling thread.
    // After each written block, keepGoing(framesRead) (progress, cancellation) decides whether to go on, and
    // while waiting for one, stop(). Rethrows the first failure.
    template <class KeepGoing, class Stop> Meter Run(ThreadBudget& budget, KeepGoing keepGoing, Stop stop)
    {
        if (threads_ == 1) {
            Block<Path>& block = pool_[0];
            do {
                for (int stage = 0; stage < plan_.stages; ++stage)
                    RunStageOf(stage, block);
            } while (!block.last && keepGoing(block.framesRead));
        } else {
            const int groups = threads_;
            const auto& first = plan_.first;
            auto runStages = [this, &first](int group, Block<Path>& block) {
                for (int stage = first[group]; stage < first[group + 1]; ++stage)
                    RunStageOf(stage, block);
            };
            // channels[g] feeds group g; channels[0] holds the free blocks.
            Channel<Block<Path>*> channels[MAX_THREADS];
            for (auto& block : pool_)
                channels[0].Push(&block);
            // However the writing ends, the helpers are stopped and waited for before their state is read or the
            // blocks go away. A reader blocked on a stalled pipe is released by stopping the input's feeding.
            struct Joiner {
                std::span<Channel<Block<Path>*>> channels;
                std::vector<ThreadBudget::Task> tasks;
                InputFile* input;
                ~Joiner()
                {
                    for (auto& channel : channels)
                        channel.Close();
                    input->Stop();
                    for (auto& task : tasks) {
                        try {
                            task.Wait();
                        } catch (...) { // a stage records its failures in the block it had
                        }
                    }
                }
            } joiner{std::span(channels, static_cast<std::size_t>(groups)), {}, &input_};
            joiner.tasks.reserve(MAX_THREADS); // a started task is always waited for
            for (int group = 0; group + 1 < groups; ++group) {
                auto& from = channels[group];
                auto& to = channels[group + 1];
                joiner.tasks.push_back(budget.Start([&from, &to, &runStages, group] {
                    RunStage(from, to, [&runStages, group](Block<Path>& b) { runStages(group, b); });
                }));
            }

            Block<Path>* block = nullptr;
            while (channels[groups - 1].Pop(&block, stop)) {
                if (block->error) std::rethrow_exception(block->error);
                runStages(groups - 1, *block);
                if (block->last || !keepGoing(block->framesRead)) break;
                channels[0].Push(block);
            }
        }
        meter_.inputPeak = inputPeak_;
        // Rounding is monotonic: the trimmed peak is the peak of the trimmed samples.
        meter_.outputPeak *= trim_;
        meter_.frames = framesRead_;
        return meter_;
    }

  private:
    // One helper stage: takes blocks from `from`, works on those without an error so far, and passes every block
    // on (once passed, it belongs to the next stage). A failure is recorded in the block and ends the stream.
    template <class Work> static void RunStage(Channel<Block<Path>*>& from, Channel<Block<Path>*>& to, Work work)
    {
        Block<Path>* block = nullptr;
        while (from.Pop(&block)) {
            if (!block->error) {
                try {
                    work(*block);
                } catch (...) {
                    block->error = std::current_exception();
                    block->last = true;
                }
            }
            const bool last = block->last;
            to.Push(block);
            if (last) break;
        }
    }

    void ReadBlock(Block<Path>& block)
    {
        std::int64_t frames = 0;
        if (!inputDone_) {
            if (rawIO_) {
                frames = input_.ReadRaw(block.stereo.data(), IO_FRAMES, 2 * Path::bytes);
            } else if (convertInput_) {
                frames = input_.Read(block.floats.data(), IO_FRAMES);
                for (std::int64_t i = 0; i < frames * channels_; ++i)
                    block.input[i] = Path::FromFloat(block.floats[i]);
            } else {
                frames = input_.Read(block.input.data(), IO_FRAMES);
            }
            if (frames == 0) {
                inputDone_ = true;
                input_.CheckComplete(framesRead_);
            }
        }
        framesRead_ += frames;
        const auto* in = block.input.data();
        auto* stereo = block.stereo.data();
        // Raw frames are limited in place: the meter's input floats are taken before (MeterFloatsBlock makes the
        // others).
        if (rawIO_ && measures_.loudness) {
            for (std::int64_t i = 0; i < frames * 2; ++i)
                block.meterInput[i] = Path::ToFloat(Path::Load(stereo + i * Path::bytes));
        }
        std::copy(levelHistory_.begin(), levelHistory_.end(), block.level.begin());
        float* level = block.level.data() + LATENCY * 2;
        float peak = inputPeak_;
        for (std::int64_t i = 0; rawIO_ && i < frames; ++i) {
            const float l = Path::Magnitude(Path::Load(stereo + (2 * i) * Path::bytes));
            const float r = Path::Magnitude(Path::Load(stereo + (2 * i + 1) * Path::bytes));
            level[2 * i] = l;
            level[2 * i + 1] = r;
            peak = std::max(peak, std::max(l, r));
        }
        for (std::int64_t i = 0; !rawIO_ && i < frames; ++i) {
            const auto left = in[i * channels_];
            const auto right = channels_ == 1 ? left : in[i * channels_ + 1];
            Path::Store(stereo + (2 * i) * Path::bytes, left);
            Path::Store(stereo + (2 * i + 1) * Path::bytes, right);
            const float l = Path::Magnitude(left);
            const float r = Path::Magnitude(right);
            level[2 * i] = l;
            level[2 * i + 1] = r;
            peak = std::max(peak, std::max(l, r));
        }
        inputPeak_ = peak;
        if (gain_ != 1.0f) ApplyGain(stereo, level, frames);
        // After the input, silence pushes the library's delayed last frames out.
        const std::int64_t silence = std::min(tail_, IO_FRAMES - frames);
        std::memset(stereo + frames * 2 * Path::bytes, 0, static_cast<std::size_t>(silence) * 2 * Path::bytes);
        std::fill(level + frames * 2, level + (frames + silence) * 2, 0.0f);
        tail_ -= silence;
        block.frames = frames + silence;
        block.framesRead = framesRead_;
        block.last = inputDone_ && tail_ == 0;
        // The last LATENCY frames' input levels are the history of the next block.
        std::copy(block.level.begin() + block.frames * 2, block.level.begin() + (block.frames + LATENCY) * 2,
                  levelHistory_.begin());
    }

    void LimitBlock(Block<Path>& block)
    {
        for (std::int64_t done = 0; done < block.frames;) {
            const std::int64_t n = std::min<std::int64_t>(ORVO_MAX_BLOCK_FRAMES, block.frames - done);
            std::uint8_t* frames = block.stereo.data() + done * 2 * Path::bytes;
            const std::int32_t result = Process(frames, frames, instance_, static_cast<std::uint32_t>(n));
            if (result != RESULT_OK)
                throw HostError(input_.Path(), "the limiter refused the audio (result " + std::to_string(result) + ")");
            done += n;
        }
    }

    // The block's input frames and the output frames it holds as the meter's floats (the output lags the input by
    // the library's delay; the meter keeps what the input has ahead).
    void MeterFloatsBlock(Block<Path>& block)
    {
        block.meterInputFrames = block.framesRead - meterFramesRead_;
        meterFramesRead_ = block.framesRead;
        // Exact: the integers scale by a power of two. Input read as float is the meter's already.
        if (!block.meterInput.empty() && !rawIO_) {
            for (std::int64_t i = 0; i < block.meterInputFrames * channels_; ++i)
                block.meterInput[i] = Path::ToFloat(block.input[i]);
        }
        const std::int64_t first = std::min(meterSkip_, block.frames);
        meterSkip_ -= first;
        const auto* stereo = block.stereo.data();
        float* out = block.meterOutput.data();
        const std::int64_t step = channels_ == 2 ? 1 : 2; // mono: the left of the library's two channels
        for (std::int64_t i = first * 2; i < block.frames * 2; i += step)
            *out++ = Path::ToFloat(Path::Load(stereo + i * Path::bytes));
        // What is written carries the trim (WriteBlock), so what is metered must too, multiplied the same way.
        if (trim_ != 1.0f) {
            for (float* sample = block.meterOutput.data(); sample != out; ++sample)
                *sample *= trim_;
        }
        block.meterOutputFrames = block.frames - first;
    }

    void MeterBlock(Block<Path>& block)
    {
        const float* input = block.meterInput.data();
        if (convertInput_) input = block.floats.data();
        if constexpr (std::is_same_v<Path, FloatPath>) input = block.input.data();
        measures_.loudness->Add(input, block.meterInputFrames, block.meterOutput.data(), block.meterOutputFrames);
    }

    void WriteBlock(Block<Path>& block)
    {
        const std::int64_t first = std::min(skip_, block.frames);
        skip_ -= first;
        const auto* stereo = block.stereo.data();
        auto* out = block.output.data();
        float* outLevel = block.outputLevel.data();
        // level[2 * i] is the input sample that frame i of this block's output came from.
        const float* level = block.level.data() + (LATENCY - latency_) * 2;
        float peak = meter_.outputPeak;
        std::int64_t written = 0;
        for (std::int64_t i = first; i < block.frames; ++i, ++written) {
            const auto left = Path::Load(stereo + (2 * i) * Path::bytes);
            const auto right = Path::Load(stereo + (2 * i + 1) * Path::bytes);
            out[written * channels_] = left;
            if (channels_ == 2) out[written * channels_ + 1] = right;
            const float l = Path::Magnitude(left);
            const float r = channels_ == 2 ? Path::Magnitude(right) : l;
            outLevel[2 * written] = l;
            outLevel[2 * written + 1] = r;
            peak = std::max(peak, std::max(l, r));
        }
        meter_.outputPeak = peak;
        if (trim_ != 1.0f) ApplyTrim(out, written * channels_);
        if (written == 0) return;
        measures_.trace->Add(level + first * 2, outLevel, written);
        if (measures_.clips) measures_.clips->Add(out, written * channels_);
        if (measures_.clamps) measures_.clamps->Add(out, written * channels_);
        if (convertOutput_) {
            for (std::int64_t i = 0; i < written * channels_; ++i)
                block.floats[i] = Path::ToFloat(out[i]);
            output_.Write(block.floats.data(), written);
        } else if (rawIO_) {
            output_.WriteRaw(stereo + first * 2 * Path::bytes, written, 2 * Path::bytes);
        } else {
            output_.Write(out, written);
        }
    }

    // The gain before the limiter: the library and the trace's input levels see it, the input's peak and meter
    // do not. Float path only (LimitFile refuses the others).
    void ApplyGain(std::uint8_t* stereo, float* level, std::int64_t frames) const
    {
        if constexpr (std::is_same_v<Path, FloatPath>) {
            for (std::int64_t i = 0; i < frames * 2; ++i) {
                const float value = FloatPath::Load(stereo + i * FloatPath::bytes) * gain_;
                FloatPath::Store(stereo + i * FloatPath::bytes, value);
                level[i] = std::fabs(value);
            }
        }
    }

    // The trim after the limiter, on what is written and metered; the trace's output levels stay the limiter's,
    // so its gain reduction is the limiter's own.
    void ApplyTrim(typename Path::FileSample* out, std::int64_t count) const
    {
        if constexpr (std::is_same_v<Path, FloatPath>) {
            for (std::int64_t i = 0; i < count; ++i)
                out[i] *= trim_;
        }
    }

    static constexpr int POOL_BLOCKS = 5;

    // The plan's stage at that place in a block's way. (A switch, not a table of member-function pointers: GCC
    // 12's bounds sanitizer misreads the index into such a table.)
    void RunStageOf(int stage, Block<Path>& block)
    {
        switch (plan_.order[static_cast<std::size_t>(stage)]) {
        case Stage::Read:
            ReadBlock(block);
            break;
        case Stage::Limit:
            LimitBlock(block);
            break;
        case Stage::MeterFloats:
            MeterFloatsBlock(block);
            break;
        case Stage::Meter:
            MeterBlock(block);
            break;
        case Stage::Write:
            WriteBlock(block);
            break;
        }
    }

    InputFile& input_;
    OutputFile& output_;
    Measures& measures_;
    const int channels_;
    const bool bypass_;
    const bool convertInput_;
    const bool convertOutput_;
    const StagePlan plan_;
    const int threads_;
    const bool rawIO_;
    const float gain_;
    const float trim_;
    LimiterEffect* instance_ = nullptr;
    std::int64_t latency_ = 0;
    Block<Path> pool_[POOL_BLOCKS];
    // The reader's state.
    std::int64_t tail_ = 0;
    std::int64_t framesRead_ = 0;
    bool inputDone_ = false;
    float inputPeak_ = 0.0f;
    std::vector<float> levelHistory_;
    // The writer's state.
    std::int64_t skip_ = 0;
    Meter meter_;
    // The meter's floats stage's.
    std::int64_t meterSkip_ = 0;
    std::int64_t meterFramesRead_ = 0;
};

template <class Path>
Meter Run(const LimitOptions& options, InputFile& input, OutputFile& output, Measures& measures, bool convertInput,
          bool convertOutput, ThreadBudget& budget, int threads, bool rawIO, const CancelFlag* cancel,
          const ProgressCallback& progress)
{
    Job<Path> job(options, input, output, measures, convertInput, convertOutput, threads, rawIO);
    const std::int64_t total = input.DeclaredFrames();
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0; };
    if (cancelled()) throw Interrupted();
    Meter meter;
    try {
        meter = job.Run(
            budget,
            [&](std::int64_t framesRead) {
                if (cancelled()) return false;
                if (progress) progress(framesRead, total, input.Info().samplerate);
                return true;
            },
            cancelled);
    } catch (const HostError&) {
        // A read cut short by the cancellation is its doing, not a damaged file.
        if (cancelled()) throw Interrupted();
        throw;
    }
    if (cancelled()) throw Interrupted();
    return meter;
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
    summary.path = options.path == SamplePath::Auto ? AutoSamplePath(info.format) : options.path;
    if ((options.inputGainDb != 0.0 || options.outputTrimDb != 0.0) && summary.path != SamplePath::Float)
        throw HostError(options.input, "a gain before or after the limiter needs the float path");
    OutputChoice choice = ChooseOutputFormat(info, IsStandardStream(options.output) ? "" : options.output,
                                             options.container, options.sampleFormat, summary.path);
    if (choice.format == 0) throw HostError(options.output, choice.problem);
    summary.warnings = choice.warnings;
    SF_INFO outInfo{};
    outInfo.samplerate = info.samplerate;
    outInfo.channels = info.channels;
    outInfo.format = choice.format;

    // A WAV that could pass 4 GB (hours of audio, or a pipe of unknown length) is written as RF64, which
    // libsndfile turns back into plain WAV on closing when the data stayed small. Other containers with 32-bit
    // sizes refuse what they cannot hold instead of wrapping: before writing when the length is known.
    const std::int64_t outputFrames = input.DeclaredFrames();
    const bool rf64 = (outInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
                      MayOutgrowWav(outInfo.format, info.channels, outputFrames) && !target.stream;
    SF_INFO written = outInfo;
    if (rf64) written.format = (outInfo.format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
    const std::int64_t capacity = ContainerCapacity(written.format, info.channels);
    if (outputFrames > capacity)
        throw HostError(options.output, "is more audio than the container's 32-bit sizes can hold (4 GiB); choose "
                                        "-t caf, w64 or rf64");
    // Read before the audio.
    const Metadata metadata =
        ReadMetadata(input.Handle(), input.IsPipe() || IsStandardStream(options.input) ? "" : options.input);
    OutputFile output(target, written, rf64, capacity);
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
    const bool pipelined = input.IsPipe() || outputFrames < 0 || outputFrames > SERIAL_FRAMES;
    const int wanted = !options.threads || !pipelined ? 0 : (metered ? 4 : 3) - 1;
    const ThreadBudget::Claim helpers = budget->TakeFree(wanted);
    const int threads = 1 + helpers.Count();
    Measures measures;
    // A rate the meter cannot take (below 4 kHz) leaves the file unmetered, not unlimited.
    if (metered) measures.loudness = std::make_unique<JobLoudnessMeter>(info.channels, info.samplerate);
    summary.outputIntegerBits = IntegerBits(written.format);
    measures.clips = std::make_unique<ClipCounter>(summary.outputIntegerBits);
    if (!options.bypass) measures.clamps = std::make_unique<ClampCounter>();
    measures.trace = std::make_unique<GainTrace>(info.samplerate, IdleGain(), !options.bypass, options.trace,
                                                 options.keepEnvelope, options.force);

    const bool floatInput = !HoldsIntegers(info.format);
    const bool floatOutput = !HoldsIntegers(written.format);
    // A stereo file in and out whose PCM bytes are the library's (little-endian 16 or packed 24 bits) skips
    // libsndfile's conversions to and from int, and its reads and writes in small pieces.
    auto raw = [&](int subtype) {
        return std::endian::native == std::endian::little && info.channels == 2 &&
               CarriesRawBytes(input.Handle(), info.format, subtype) &&
               CarriesRawBytes(output.Handle(), written.format, subtype);
    };
    Meter meter;
    switch (summary.path) {
    case SamplePath::Int16:
        meter = Run<Int16Path>(options, input, output, measures, floatInput, floatOutput, *budget, threads,
                               raw(SF_FORMAT_PCM_16), cancel, progress);
        break;
    case SamplePath::Int24:
        meter = Run<Int24Path>(options, input, output, measures, floatInput, floatOutput, *budget, threads,
                               raw(SF_FORMAT_PCM_24), cancel, progress);
        break;
    default:
        meter =
            Run<FloatPath>(options, input, output, measures, false, false, *budget, threads, false, cancel, progress);
        break;
    }
    measures.trace->Finish();

    summary.frames = meter.frames;
    summary.sampleRate = info.samplerate;
    summary.channels = info.channels;
    summary.outputFormat = outInfo.format;
    summary.inputPeak = meter.inputPeak;
    summary.outputPeak = meter.outputPeak;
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
    if (options.verify) options.verify(summary);
    output.Commit();
    summary.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return summary;
}

} // namespace orvo
