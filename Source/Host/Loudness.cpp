#include "Loudness.h"

#include "HostCore.h"

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo {

namespace {

constexpr int POOL_BUFFERS = 8;
constexpr std::int64_t BUFFER_FRAMES = 16384;

} // namespace

struct LoudnessMeter::State {
    struct Buffer {
        std::vector<float> samples; // interleaved, full scale 1.0
        std::int64_t frames = 0;
        int pending = 0; // workers still to measure it
    };
    // Worker 0 measures loudness and sample peak on all channels; worker 1 + c the true peak of channel c.
    struct Worker {
        ebur128_state* meter = nullptr;
        std::deque<int> queue;
        std::thread thread;
    };

    std::mutex mutex;
    std::condition_variable changed;
    Buffer buffers[POOL_BUFFERS];
    std::deque<int> free;
    std::vector<Worker> workers;
    bool closed = false;
    bool joined = false;
    bool threaded = true;
    std::vector<float> callerMono; // unthreaded: the channel being measured

    ~State()
    {
        Join();
        for (auto& worker : workers)
            if (worker.meter != nullptr) ebur128_destroy(&worker.meter);
    }

    void Join()
    {
        if (joined) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        changed.notify_all();
        for (auto& worker : workers)
            if (worker.thread.joinable()) worker.thread.join();
        joined = true;
    }

    // One worker's share of a buffer.
    void Measure(std::size_t index, int channels, const Buffer& buffer, std::vector<float>& mono)
    {
        Worker& worker = workers[index];
        const auto frames = static_cast<std::size_t>(buffer.frames);
        if (index == 0 || channels == 1) {
            ebur128_add_frames_float(worker.meter, buffer.samples.data(), frames);
        } else {
            const std::size_t channel = index - 1;
            for (std::size_t i = 0; i < frames; ++i)
                mono[i] = buffer.samples[i * static_cast<std::size_t>(channels) + channel];
            ebur128_add_frames_float(worker.meter, mono.data(), frames);
        }
    }

    void Work(std::size_t index, int channels)
    {
        Worker& worker = workers[index];
        std::vector<float> mono(static_cast<std::size_t>(BUFFER_FRAMES));
        for (;;) {
            int taken = -1;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return closed || !worker.queue.empty(); });
                if (worker.queue.empty()) return;
                taken = worker.queue.front();
                worker.queue.pop_front();
            }
            Measure(index, channels, buffers[taken], mono);
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (--buffers[taken].pending == 0) free.push_back(taken);
            }
            changed.notify_all();
        }
    }
};

LoudnessMeter::LoudnessMeter(int channels, int sampleRate, bool threaded)
    : state_(std::make_unique<State>()), channels_(channels)
{
    state_->threaded = threaded;
    const auto rate = static_cast<unsigned long>(sampleRate);
    // The histogram keeps the gating's memory fixed (0.1 dB bins) however long the stream is; without it
    // libebur128 keeps every 100 ms block.
    state_->workers.resize(static_cast<std::size_t>(1 + channels));
    for (std::size_t i = 0; i < state_->workers.size(); ++i) {
        ebur128_state* meter =
            i == 0 ? ebur128_init(static_cast<unsigned>(channels), rate,
                                  EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM)
                   : ebur128_init(1, rate, EBUR128_MODE_TRUE_PEAK);
        if (meter == nullptr) throw HostError("loudness meter", "could not be created");
        state_->workers[i].meter = meter;
    }
    // One channel is a centre channel: the full weight, as the reference meters treat mono.
    if (channels == 1) ebur128_set_channel(state_->workers[0].meter, 0, EBUR128_CENTER);
    // Unthreaded, one buffer is measured as soon as it is filled.
    const int buffers = threaded ? POOL_BUFFERS : 1;
    for (int i = 0; i < buffers; ++i) {
        state_->buffers[i].samples.resize(static_cast<std::size_t>(BUFFER_FRAMES * channels));
        state_->free.push_back(i);
    }
    if (!threaded) {
        if (channels > 1) state_->callerMono.resize(static_cast<std::size_t>(BUFFER_FRAMES));
        return;
    }
    for (std::size_t i = 0; i < state_->workers.size(); ++i)
        state_->workers[i].thread = std::thread([this, i, channels] { state_->Work(i, channels); });
}

LoudnessMeter::~LoudnessMeter() = default;

template <class T> void LoudnessMeter::Queue(const T* samples, std::int64_t frames, float scale)
{
    State& state = *state_;
    while (frames > 0) {
        const std::int64_t n = std::min(frames, BUFFER_FRAMES);
        if (!state.threaded) {
            State::Buffer& buffer = state.buffers[0];
            const std::int64_t count = n * channels_;
            for (std::int64_t i = 0; i < count; ++i)
                buffer.samples[static_cast<std::size_t>(i)] = static_cast<float>(samples[i]) * scale;
            buffer.frames = n;
            for (std::size_t w = 0; w < state.workers.size(); ++w)
                state.Measure(w, channels_, buffer, state.callerMono);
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
        const std::int64_t count = n * channels_;
        for (std::int64_t i = 0; i < count; ++i)
            buffer.samples[static_cast<std::size_t>(i)] = static_cast<float>(samples[i]) * scale;
        buffer.frames = n;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            buffer.pending = static_cast<int>(state.workers.size());
            for (auto& worker : state.workers)
                worker.queue.push_back(index);
        }
        state.changed.notify_all();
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
    state_->Join();
    LoudnessFigures figures;
    figures.measured = true;
    ebur128_state* loudness = state_->workers[0].meter;
    double value = 0.0;
    if (ebur128_loudness_global(loudness, &value) == EBUR128_SUCCESS) figures.integratedLufs = value;
    if (ebur128_loudness_range(loudness, &value) == EBUR128_SUCCESS) figures.rangeLu = value;
    for (int c = 0; c < channels_; ++c) {
        if (ebur128_sample_peak(loudness, static_cast<unsigned>(c), &value) == EBUR128_SUCCESS)
            figures.samplePeak = std::fmax(figures.samplePeak, value);
        if (ebur128_true_peak(state_->workers[static_cast<std::size_t>(1 + c)].meter, 0, &value) == EBUR128_SUCCESS)
            figures.truePeak = std::fmax(figures.truePeak, value);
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
