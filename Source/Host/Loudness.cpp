#include "Loudness.h"

#include "HostCore.h"

#include <ebur128.h>
#include <pthread.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace orvo {

namespace {

constexpr int POOL_BUFFERS = 8;
constexpr std::int64_t BUFFER_FRAMES = 16384;
// Frames fed to a true-peak state before the segment it measures. libebur128's interpolator reaches back a few
// input samples (in 1.2.6: 11 at 4x oversampling, 23 at 2x), so after these it holds exactly what a state fed the
// whole stream would hold at the segment's start, and yields the same oversampled values there.
constexpr std::int64_t WARM_UP = 256;

ebur128_state* NewTruePeakState(unsigned long rate)
{
    ebur128_state* state = ebur128_init(1, rate, EBUR128_MODE_TRUE_PEAK);
    if (state == nullptr) throw HostError("loudness meter", "could not be created");
    return state;
}

} // namespace

// One stretch of one channel to measure: the channel's samples of a buffer, WARM_UP frames of history first.
struct TruePeakJob {
    LoudnessMeter::State* owner = nullptr;
    int buffer = 0;
    int channel = 0;
};

// The workers that measure true peak, shared by every threaded meter of the process (a job's input and output,
// a batch's files), so that they never run more of them than there are CPUs to spare. True peak is a maximum, so
// the stretches of a stream can be measured in any order, each on whichever worker is free, and combined.
class TruePeakWorkers {
  public:
    static TruePeakWorkers& Get()
    {
        static TruePeakWorkers workers;
        return workers;
    }
    void Submit(const TruePeakJob& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (threads_->empty()) Start();
            jobs_.push_back(job);
        }
        ready_.notify_one();
    }

  private:
    TruePeakWorkers()
    {
        // A forked child (Python's multiprocessing, say, after a meter ran) has none of the workers and perhaps a
        // lock one of them held: it starts afresh, abandoning the parent's thread objects without joining them.
        pthread_atfork(nullptr, nullptr, [] {
            TruePeakWorkers& workers = Get();
            new (&workers.mutex_) std::mutex();
            new (&workers.ready_) std::condition_variable();
            new (&workers.jobs_) std::deque<TruePeakJob>();
            workers.threads_ = new std::vector<std::thread>();
        });
    }
    ~TruePeakWorkers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        for (auto& thread : *threads_)
            thread.join();
        delete threads_;
    }
    void Start()
    {
        // The reading, limiting and writing stages and the two loudness workers keep a few CPUs busy already.
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::clamp(cpus > 6 ? cpus - 5 : 2u, 2u, 16u);
        for (unsigned i = 0; i < count; ++i)
            threads_->emplace_back([this] { Work(); });
    }
    void Work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<TruePeakJob> jobs_;
    std::vector<std::thread>* threads_ = new std::vector<std::thread>();
    bool closed_ = false;
};

struct LoudnessMeter::State {
    struct Buffer {
        std::vector<float> samples; // interleaved, full scale 1.0: WARM_UP frames of history, then the frames
        std::int64_t frames = 0;
        int pending = 0; // jobs still to measure it
    };

    int channels = 0;
    unsigned long rate = 0;
    bool threaded = true;
    ebur128_state* loudness = nullptr;     // loudness, range and sample peak of all channels
    std::vector<ebur128_state*> truePeaks; // unthreaded: one state per channel fed the whole stream
    std::vector<double> truePeak;          // the largest per channel so far
    std::vector<float> history;            // threaded: the last WARM_UP frames queued, interleaved
    std::vector<float> mono;               // unthreaded: the channel being measured

    std::mutex mutex;
    std::condition_variable changed;
    Buffer buffers[POOL_BUFFERS];
    int bufferCount = 0;
    std::deque<int> free;
    std::deque<int> loudnessQueue; // the loudness worker's buffers, in stream order
    std::thread loudnessThread;
    bool closed = false;
    bool joined = false;
    std::exception_ptr failure; // a true-peak worker that could not measure

    ~State()
    {
        Join();
        if (loudness != nullptr) ebur128_destroy(&loudness);
        for (auto& state : truePeaks)
            ebur128_destroy(&state);
    }

    // Waits until every buffer has been measured and the loudness worker has ended.
    void Join()
    {
        if (joined) return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return static_cast<int>(free.size()) == bufferCount; });
            closed = true;
        }
        changed.notify_all();
        if (loudnessThread.joinable()) loudnessThread.join();
        joined = true;
    }

    void Release(int index)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (--buffers[index].pending == 0) free.push_back(index);
        }
        changed.notify_all();
    }

    void LoudnessWork()
    {
        for (;;) {
            int taken = -1;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return closed || !loudnessQueue.empty(); });
                if (loudnessQueue.empty()) return;
                taken = loudnessQueue.front();
                loudnessQueue.pop_front();
            }
            const Buffer& buffer = buffers[taken];
            ebur128_add_frames_float(loudness, buffer.samples.data() + WARM_UP * channels,
                                     static_cast<std::size_t>(buffer.frames));
            Release(taken);
        }
    }
};

void TruePeakWorkers::Work()
{
    // Each worker keeps one state per sample rate met, reused for every stretch: the warm-up replaces whatever
    // the interpolator held from the stretch before.
    std::vector<std::pair<unsigned long, ebur128_state*>> states;
    std::vector<float> mono(static_cast<std::size_t>(WARM_UP + BUFFER_FRAMES));
    for (;;) {
        TruePeakJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
            if (jobs_.empty()) break;
            job = jobs_.front();
            jobs_.pop_front();
        }
        LoudnessMeter::State& owner = *job.owner;
        const LoudnessMeter::State::Buffer& buffer = owner.buffers[job.buffer];
        double peak = 0.0;
        try {
            auto found = std::find_if(states.begin(), states.end(),
                                      [&](const auto& entry) { return entry.first == owner.rate; });
            if (found == states.end()) {
                states.emplace_back(owner.rate, NewTruePeakState(owner.rate));
                found = states.end() - 1;
            }
            const auto channels = static_cast<std::size_t>(owner.channels);
            const std::size_t frames = static_cast<std::size_t>(WARM_UP + buffer.frames);
            for (std::size_t i = 0; i < frames; ++i)
                mono[i] = buffer.samples[i * channels + static_cast<std::size_t>(job.channel)];
            // Two calls: the peak read after the second covers that call's frames only.
            ebur128_add_frames_float(found->second, mono.data(), static_cast<std::size_t>(WARM_UP));
            ebur128_add_frames_float(found->second, mono.data() + WARM_UP, static_cast<std::size_t>(buffer.frames));
            ebur128_prev_true_peak(found->second, 0, &peak);
        } catch (...) {
            std::lock_guard<std::mutex> lock(owner.mutex);
            if (!owner.failure) owner.failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(owner.mutex);
            auto& largest = owner.truePeak[static_cast<std::size_t>(job.channel)];
            largest = std::fmax(largest, peak);
        }
        owner.Release(job.buffer);
    }
    for (auto& entry : states)
        ebur128_destroy(&entry.second);
}

LoudnessMeter::LoudnessMeter(int channels, int sampleRate, bool threaded)
    : state_(std::make_unique<State>()), channels_(channels)
{
    State& state = *state_;
    state.channels = channels;
    state.rate = static_cast<unsigned long>(sampleRate);
    state.threaded = threaded;
    state.truePeak.assign(static_cast<std::size_t>(channels), 0.0);
    // The histogram keeps the gating's memory fixed (0.1 dB bins) however long the stream is; without it
    // libebur128 keeps every 100 ms block.
    state.loudness =
        ebur128_init(static_cast<unsigned>(channels), state.rate,
                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM);
    if (state.loudness == nullptr) throw HostError("loudness meter", "could not be created");
    // One channel is a centre channel: the full weight, as the reference meters treat mono.
    if (channels == 1) ebur128_set_channel(state.loudness, 0, EBUR128_CENTER);
    // A rate the true-peak meter refuses is refused here, not on a worker.
    ebur128_state* probe = NewTruePeakState(state.rate);
    if (!threaded) {
        state.truePeaks.push_back(probe);
        for (int c = 1; c < channels; ++c)
            state.truePeaks.push_back(NewTruePeakState(state.rate));
    } else {
        ebur128_destroy(&probe);
    }
    // Unthreaded, one buffer is measured as soon as it is filled.
    state.bufferCount = threaded ? POOL_BUFFERS : 1;
    for (int i = 0; i < state.bufferCount; ++i) {
        state.buffers[i].samples.resize(static_cast<std::size_t>((WARM_UP + BUFFER_FRAMES) * channels));
        state.free.push_back(i);
    }
    if (!threaded) {
        if (channels > 1) state.mono.resize(static_cast<std::size_t>(BUFFER_FRAMES));
        return;
    }
    // The first stretch's history is silence, as a fresh state's is.
    state.history.assign(static_cast<std::size_t>(WARM_UP * channels), 0.0f);
    state.loudnessThread = std::thread([&state] { state.LoudnessWork(); });
}

LoudnessMeter::~LoudnessMeter() = default;

template <class T> void LoudnessMeter::Queue(const T* samples, std::int64_t frames, float scale)
{
    State& state = *state_;
    const auto channels = static_cast<std::size_t>(channels_);
    while (frames > 0) {
        const std::int64_t n = std::min(frames, BUFFER_FRAMES);
        const std::size_t count = static_cast<std::size_t>(n) * channels;
        if (!state.threaded) {
            State::Buffer& buffer = state.buffers[0];
            float* to = buffer.samples.data();
            for (std::size_t i = 0; i < count; ++i)
                to[i] = static_cast<float>(samples[i]) * scale;
            ebur128_add_frames_float(state.loudness, to, static_cast<std::size_t>(n));
            for (std::size_t c = 0; c < channels; ++c) {
                const float* from = to;
                if (channels > 1) {
                    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
                        state.mono[i] = to[i * channels + c];
                    from = state.mono.data();
                }
                ebur128_add_frames_float(state.truePeaks[c], from, static_cast<std::size_t>(n));
            }
            samples += count;
            frames -= n;
            continue;
        }
        int index = -1;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            state.changed.wait(lock, [&] { return !state.free.empty(); });
            index = state.free.front();
            state.free.pop_front();
        }
        State::Buffer& buffer = state.buffers[index];
        float* to = buffer.samples.data();
        std::copy(state.history.begin(), state.history.end(), to);
        to += WARM_UP * channels_;
        for (std::size_t i = 0; i < count; ++i)
            to[i] = static_cast<float>(samples[i]) * scale;
        buffer.frames = n;
        // The last WARM_UP frames (with earlier history where this buffer is shorter) precede the next buffer.
        const std::size_t keep = static_cast<std::size_t>(WARM_UP) * channels;
        std::copy(buffer.samples.begin() + static_cast<std::ptrdiff_t>(count),
                  buffer.samples.begin() + static_cast<std::ptrdiff_t>(count + keep), state.history.begin());
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            buffer.pending = 1 + channels_;
            state.loudnessQueue.push_back(index);
        }
        state.changed.notify_all();
        for (int c = 0; c < channels_; ++c)
            TruePeakWorkers::Get().Submit({&state, index, c});
        samples += count;
        frames -= n;
    }
}

// Exact in float: 16-bit values and 24-bit values in the top of an int (the low byte is zero) scale by a power
// of two.
void LoudnessMeter::Add(const short* samples, std::int64_t frames)
{
    Queue(samples, frames, 1.0f / 32768.0f);
}

void LoudnessMeter::Add(const int* samples, std::int64_t frames)
{
    Queue(samples, frames, 1.0f / 2147483648.0f);
}

void LoudnessMeter::Add(const float* samples, std::int64_t frames)
{
    Queue(samples, frames, 1.0f);
}

LoudnessFigures LoudnessMeter::Figures()
{
    State& state = *state_;
    state.Join();
    if (state.failure) std::rethrow_exception(state.failure);
    LoudnessFigures figures;
    figures.measured = true;
    double value = 0.0;
    if (ebur128_loudness_global(state.loudness, &value) == EBUR128_SUCCESS) figures.integratedLufs = value;
    if (ebur128_loudness_range(state.loudness, &value) == EBUR128_SUCCESS) figures.rangeLu = value;
    for (int c = 0; c < channels_; ++c) {
        if (ebur128_sample_peak(state.loudness, static_cast<unsigned>(c), &value) == EBUR128_SUCCESS)
            figures.samplePeak = std::fmax(figures.samplePeak, value);
        if (!state.threaded &&
            ebur128_true_peak(state.truePeaks[static_cast<std::size_t>(c)], 0, &value) == EBUR128_SUCCESS)
            state.truePeak[static_cast<std::size_t>(c)] = value;
        figures.truePeak = std::fmax(figures.truePeak, state.truePeak[static_cast<std::size_t>(c)]);
    }
    return figures;
}

ClipCounter::ClipCounter(int outputBits) : bits_(outputBits) {}

void ClipCounter::Add(const short* samples, std::int64_t count)
{
    // A 16-bit sample reaches full scale of an output of b bits when its top b bits are all ones, or it is the
    // lowest value; wider outputs hold every 16-bit value exactly.
    const int shift = bits_ > 0 && bits_ < 16 ? 16 - bits_ : 0;
    const int high = 32767 >> shift;
    const int low = -32768 >> shift;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const int value = samples[i] >> shift;
        n += (value >= high) | (value <= low);
    }
    count_ += n;
}

void ClipCounter::Add(const int* samples, std::int64_t count)
{
    const int shift = bits_ > 0 && bits_ < 32 ? 32 - bits_ : 0;
    const std::int64_t high = std::numeric_limits<int>::max() >> shift;
    const std::int64_t low = std::numeric_limits<int>::min() >> shift;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t value = samples[i] >> shift;
        n += (value >= high) | (value <= low);
    }
    count_ += n;
}

void ClipCounter::Add(const float* samples, std::int64_t count)
{
    // libsndfile scales by the largest integer, rounds to the nearest and clips at the integer range, so a value
    // within half a step of 1.0 (or beyond it) lands on full scale.
    const double largest = bits_ > 0 ? std::ldexp(1.0, bits_ - 1) - 1.0 : 0.0;
    const double high = bits_ > 0 ? (largest - 0.5) / largest : 1.0;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double value = samples[i];
        n += (value >= high) | (value <= -high);
    }
    count_ += n;
}

int IntegerBits(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

} // namespace orvo
