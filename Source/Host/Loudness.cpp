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

constexpr std::int64_t BUFFER_FRAMES = 16384;
// Threaded, buffers are made as the meter falls behind, up to this many: enough for the loudness parts being
// measured at once to lag the stream by a part's length between them.
constexpr int MAX_BUFFERS = 96;
// Frames fed to a true-peak state before the segment it measures. libebur128's interpolator reaches back a few
// input samples (in 1.2.6: 11 at 4x oversampling, 23 at 2x), so after these it holds exactly what a state fed the
// whole stream would hold at the segment's start, and yields the same oversampled values there.
constexpr std::int64_t WARM_UP = 256;

// Loudness is measured in parts of PART_BLOCKS 100 ms blocks, so that several parts can be measured at once;
// libebur128 joins their histograms for the integrated loudness and the range. Each part is its own fresh state,
// and its gating blocks must be exactly the whole stream's: a state's 400 ms blocks end 400 ms after its start
// and then every 100 ms, its 3 s blocks end 3 s after its start and then every second. So a part starting at
// frame W (a multiple of 1 s) gives the blocks ending from W + 400 ms on, the part before it runs on to
// W + 300 ms to give the 400 ms blocks ending up to there, and a bridge of loudness range only, from W - 2 s to
// W + 2 s, gives the two 3 s blocks ending at W + 1 s and W + 2 s, which no part can. Only the K-weighting
// filter's memory of what came before a part's start is lost: it fades within about 100 ms, so the first block
// of each part may read a few hundred-thousandths of a dB off, and a block that sits on a histogram bin's edge
// may fall into the next bin. The parts depend on the stream alone, never on the threads, so the figures do too.
constexpr std::int64_t PART_BLOCKS = 400;  // 40 s
constexpr std::int64_t TAIL_BLOCKS = 3;    // what a part runs on past the next one's start
constexpr std::int64_t BRIDGE_BLOCKS = 20; // a bridge's reach on either side of a part's start
// Parts are measured on this many reused states in turn, so memory stays the same however long the stream is:
// enough for the parts that lag behind the stream (libebur128's filter is slower than reading and limiting).
constexpr int PART_LANES = 3;

constexpr int LOUDNESS_MODE = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM;
constexpr int BRIDGE_MODE = EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;

ebur128_state* NewState(int channels, unsigned long rate, int mode)
{
    ebur128_state* state = ebur128_init(static_cast<unsigned>(channels), rate, mode);
    if (state == nullptr) throw HostError("loudness meter", "could not be created");
    // One channel is a centre channel: the full weight, as the reference meters treat mono.
    if (channels == 1 && (mode & EBUR128_MODE_M) == EBUR128_MODE_M) ebur128_set_channel(state, 0, EBUR128_CENTER);
    return state;
}

} // namespace

// A reused libebur128 state measuring parts one after another, each from a fresh start, keeping the histograms
// (and the sample peaks) of all of them. It is made when its first part begins, and parked between parts at
// libebur128's lowest rate: at the stream's rate it holds a 3 s buffer (2.3 MB of stereo at 48 kHz), which a
// short stream, or a lane waiting for its next part, should not pay for.
struct LoudnessLane {
    ebur128_state* state = nullptr;
    int channels = 0;
    unsigned long rate = 0;
    int mode = 0;
    bool used = false;
    bool broken = false; // a change of rate failed: libebur128 leaves such a state unusable

    void Feed(const float* samples, std::int64_t frames, bool partStarts, bool partEnds)
    {
        if (broken) return;
        // Changing the rate starts the filter and the blocks afresh; histograms and peaks stay.
        if (state == nullptr)
            state = NewState(channels, rate, mode);
        else if (partStarts && used)
            Retune(rate);
        used = true;
        ebur128_add_frames_float(state, samples, static_cast<std::size_t>(frames));
        if (partEnds) Retune(rate == 16 ? 17 : 16);
    }

    void Retune(unsigned long to)
    {
        if (ebur128_change_parameters(state, state->channels, to) != EBUR128_SUCCESS) {
            broken = true;
            throw HostError("loudness meter", "could not be restarted");
        }
    }
};

// One stretch of one buffer for one lane (a loudness part) or for one channel's true peak.
struct MeterJob {
    LoudnessMeter::State* owner = nullptr;
    int buffer = 0;
    int channel = -1; // true peak of this channel; -1: the loudness lane's queued pieces
    int lane = 0;
};

// The workers that meter, shared by every threaded meter of the process (a job's input and output, a batch's
// files), so that they never run more of them than there are CPUs to spare. True peak is a maximum, so the
// stretches of a stream can be measured in any order, each on whichever worker is free, and combined; a loudness
// lane's pieces are measured in stream order, one worker at a time.
class MeterWorkers {
  public:
    static MeterWorkers& Get()
    {
        static MeterWorkers workers;
        return workers;
    }
    void Submit(const MeterJob& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (threads_->empty()) Start();
            jobs_.push_back(job);
        }
        ready_.notify_one();
    }

  private:
    MeterWorkers()
    {
        // A forked child (Python's multiprocessing, say, after a meter ran) has none of the workers and perhaps a
        // lock one of them held: it starts afresh, abandoning the parent's thread objects without joining them.
        pthread_atfork(nullptr, nullptr, [] {
            MeterWorkers& workers = Get();
            new (&workers.mutex_) std::mutex();
            new (&workers.ready_) std::condition_variable();
            new (&workers.jobs_) std::deque<MeterJob>();
            workers.threads_ = new std::vector<std::thread>();
        });
    }
    ~MeterWorkers()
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
        // The reading, limiting and writing stages keep three CPUs busy already.
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::clamp(cpus > 4 ? cpus - 3 : 2u, 2u, 16u);
        for (unsigned i = 0; i < count; ++i)
            threads_->emplace_back([this] { Work(); });
    }
    void Work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<MeterJob> jobs_;
    std::vector<std::thread>* threads_ = new std::vector<std::thread>();
    bool closed_ = false;
};

struct LoudnessMeter::State {
    struct Buffer {
        std::vector<float> samples; // interleaved, full scale 1.0: WARM_UP frames of history, then the frames
        std::int64_t start = 0;     // the stream's frame at samples[WARM_UP * channels]
        std::int64_t frames = 0;
        int pending = 0; // jobs still to measure it
    };
    // A lane's next stretch to measure: frames [from, to) of a buffer.
    struct Piece {
        int buffer = 0;
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool partStarts = false;
        bool partEnds = false;
    };
    struct LaneQueue {
        std::deque<Piece> pieces;
        bool running = false; // a worker is measuring the lane's pieces
    };

    int channels = 0;
    unsigned long rate = 0;
    bool threaded = true;
    std::int64_t block = 0;    // frames in libebur128's 100 ms
    std::int64_t position = 0; // frames queued so far
    // The parts' lanes, then the bridges' one (bridges never overlap).
    LoudnessLane lanes[PART_LANES + 1];
    LaneQueue laneQueues[PART_LANES + 1];
    std::vector<ebur128_state*> truePeaks; // unthreaded: one state per channel fed the whole stream
    std::vector<double> truePeak;          // the largest per channel so far
    std::vector<float> history;            // threaded: the last WARM_UP frames queued, interleaved
    std::vector<float> mono;               // unthreaded: the channel being measured

    std::mutex mutex;
    std::condition_variable changed;
    Buffer buffers[MAX_BUFFERS]; // the first bufferCount in use; a buffer's samples are sized when first taken
    int bufferCount = 0;
    std::deque<int> free;
    bool joined = false;
    std::exception_ptr failure; // a worker that could not measure

    ~State()
    {
        Join();
        for (auto& lane : lanes)
            if (lane.state != nullptr) ebur128_destroy(&lane.state);
        for (auto& state : truePeaks)
            ebur128_destroy(&state);
    }

    // Waits until every buffer has been measured.
    void Join()
    {
        if (joined) return;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return static_cast<int>(free.size()) == bufferCount; });
        joined = true;
    }

    // Gives back a worker's hold on a buffer. The notification goes out under the lock: once the last buffer is
    // free the meter may be destroyed, so a worker must not touch it after letting go of the lock.
    void Release(int index)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--buffers[index].pending == 0) free.push_back(index);
        changed.notify_all();
    }

    void Fail()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
    }

    // Calls take(lane, from, to, partStarts, partEnds) for each lane that measures some of the stream's frames
    // [begin, end), in the order a lane must see them.
    template <class Take> void ForEachPiece(std::int64_t begin, std::int64_t end, Take take) const
    {
        const std::int64_t length = PART_BLOCKS * block;
        const std::int64_t tail = TAIL_BLOCKS * block;
        const std::int64_t reach = BRIDGE_BLOCKS * block;
        // Part k: [k * length, (k + 1) * length + tail); bridge k >= 1: [k * length - reach, k * length + reach).
        for (std::int64_t k = std::max<std::int64_t>(0, (begin - tail) / length - 1); k * length - reach < end; ++k) {
            const std::int64_t from = std::max(begin, k * length);
            const std::int64_t to = std::min(end, (k + 1) * length + tail);
            if (from < to)
                take(static_cast<int>(k % PART_LANES), from, to, from == k * length, to == (k + 1) * length + tail);
            if (k == 0) continue;
            const std::int64_t bridgeFrom = std::max(begin, k * length - reach);
            const std::int64_t bridgeTo = std::min(end, k * length + reach);
            if (bridgeFrom < bridgeTo)
                take(PART_LANES, bridgeFrom, bridgeTo, bridgeFrom == k * length - reach,
                     bridgeTo == k * length + reach);
        }
    }

    // A worker's turn at a lane: its pieces in order until none is left.
    void MeasureLane(int lane)
    {
        LaneQueue& queue = laneQueues[lane];
        Piece piece;
        {
            // The lane was handed to this worker with a piece queued.
            std::lock_guard<std::mutex> lock(mutex);
            piece = queue.pieces.front();
            queue.pieces.pop_front();
        }
        for (;;) {
            const Buffer& buffer = buffers[piece.buffer];
            try {
                const float* samples =
                    buffer.samples.data() + (WARM_UP + piece.from - buffer.start) * static_cast<std::int64_t>(channels);
                lanes[lane].Feed(samples, piece.to - piece.from, piece.partStarts, piece.partEnds);
            } catch (...) {
                Fail();
            }
            // Releasing the buffer and taking the next piece under one lock, as in Release.
            std::lock_guard<std::mutex> lock(mutex);
            if (--buffers[piece.buffer].pending == 0) free.push_back(piece.buffer);
            changed.notify_all();
            if (queue.pieces.empty()) {
                queue.running = false;
                return;
            }
            piece = queue.pieces.front();
            queue.pieces.pop_front();
        }
    }
};

void MeterWorkers::Work()
{
    // Each worker keeps one true-peak state per sample rate met, reused for every stretch: the warm-up replaces
    // whatever the interpolator held from the stretch before.
    std::vector<std::pair<unsigned long, ebur128_state*>> states;
    std::vector<float> mono(static_cast<std::size_t>(WARM_UP + BUFFER_FRAMES));
    for (;;) {
        MeterJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
            if (jobs_.empty()) break;
            job = jobs_.front();
            jobs_.pop_front();
        }
        LoudnessMeter::State& owner = *job.owner;
        if (job.channel < 0) {
            owner.MeasureLane(job.lane);
            continue;
        }
        const LoudnessMeter::State::Buffer& buffer = owner.buffers[job.buffer];
        double peak = 0.0;
        try {
            auto found = std::find_if(states.begin(), states.end(),
                                      [&](const auto& entry) { return entry.first == owner.rate; });
            if (found == states.end()) {
                states.emplace_back(owner.rate, NewState(1, owner.rate, EBUR128_MODE_TRUE_PEAK));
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
            owner.Fail();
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
    state.block = static_cast<std::int64_t>((state.rate + 5) / 10); // as libebur128 rounds it
    state.truePeak.assign(static_cast<std::size_t>(channels), 0.0);
    // The histogram keeps the gating's memory fixed (0.1 dB bins) however long the stream is; without it
    // libebur128 keeps every 100 ms block.
    for (int i = 0; i <= PART_LANES; ++i)
        state.lanes[i] = {nullptr, channels, state.rate, i < PART_LANES ? LOUDNESS_MODE : BRIDGE_MODE};
    // A rate libebur128 refuses is refused here, not on a worker (the lanes' states, which take libebur128 far
    // longer to make, are made on the workers when their parts begin).
    ebur128_state* probe = NewState(1, state.rate, EBUR128_MODE_TRUE_PEAK);
    if (!threaded) {
        state.truePeaks.push_back(probe);
        for (int c = 1; c < channels; ++c)
            state.truePeaks.push_back(NewState(1, state.rate, EBUR128_MODE_TRUE_PEAK));
        // Unthreaded, one buffer is measured as soon as it is filled.
        state.buffers[0].samples.resize(static_cast<std::size_t>((WARM_UP + BUFFER_FRAMES) * channels));
        state.bufferCount = 1;
        state.free.push_back(0);
        if (channels > 1) state.mono.resize(static_cast<std::size_t>(BUFFER_FRAMES));
        return;
    }
    ebur128_destroy(&probe);
    // The first stretch's history is silence, as a fresh state's is.
    state.history.assign(static_cast<std::size_t>(WARM_UP * channels), 0.0f);
}

LoudnessMeter::~LoudnessMeter() = default;

template <class T> void LoudnessMeter::Queue(const T* samples, std::int64_t frames, float scale)
{
    State& state = *state_;
    const auto channels = static_cast<std::size_t>(channels_);
    while (frames > 0) {
        const std::int64_t n = std::min(frames, BUFFER_FRAMES);
        const std::size_t count = static_cast<std::size_t>(n) * channels;
        const std::int64_t start = state.position;
        state.position += n;
        if (!state.threaded) {
            State::Buffer& buffer = state.buffers[0];
            float* to = buffer.samples.data();
            for (std::size_t i = 0; i < count; ++i)
                to[i] = static_cast<float>(samples[i]) * scale;
            state.ForEachPiece(
                start, start + n, [&](int lane, std::int64_t from, std::int64_t end, bool partStarts, bool partEnds) {
                    state.lanes[lane].Feed(to + (from - start) * channels_, end - from, partStarts, partEnds);
                });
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
            if (state.free.empty() && state.bufferCount < MAX_BUFFERS) state.free.push_back(state.bufferCount++);
            state.changed.wait(lock, [&] { return !state.free.empty(); });
            index = state.free.front();
            state.free.pop_front();
        }
        State::Buffer& buffer = state.buffers[index];
        buffer.samples.resize(static_cast<std::size_t>((WARM_UP + BUFFER_FRAMES) * channels_));
        float* to = buffer.samples.data();
        std::copy(state.history.begin(), state.history.end(), to);
        to += WARM_UP * channels_;
        for (std::size_t i = 0; i < count; ++i)
            to[i] = static_cast<float>(samples[i]) * scale;
        buffer.start = start;
        buffer.frames = n;
        // The last WARM_UP frames (with earlier history where this buffer is shorter) precede the next buffer.
        const std::size_t keep = static_cast<std::size_t>(WARM_UP) * channels;
        std::copy(buffer.samples.begin() + static_cast<std::ptrdiff_t>(count),
                  buffer.samples.begin() + static_cast<std::ptrdiff_t>(count + keep), state.history.begin());
        int lanesToStart[PART_LANES + 1];
        int startCount = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            buffer.pending = channels_;
            state.ForEachPiece(start, start + n,
                               [&](int lane, std::int64_t from, std::int64_t end, bool partStarts, bool partEnds) {
                                   ++buffer.pending;
                                   State::LaneQueue& queue = state.laneQueues[lane];
                                   queue.pieces.push_back({index, from, end, partStarts, partEnds});
                                   if (!queue.running) {
                                       queue.running = true;
                                       lanesToStart[startCount++] = lane;
                                   }
                               });
        }
        for (int i = 0; i < startCount; ++i)
            MeterWorkers::Get().Submit({&state, index, -1, lanesToStart[i]});
        for (int c = 0; c < channels_; ++c)
            MeterWorkers::Get().Submit({&state, index, c, 0});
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
    std::vector<ebur128_state*> parts;
    std::vector<ebur128_state*> ranges;
    for (int i = 0; i <= PART_LANES; ++i) {
        if (!state.lanes[i].used) continue;
        if (i < PART_LANES) parts.push_back(state.lanes[i].state);
        ranges.push_back(state.lanes[i].state);
    }
    double value = 0.0;
    if (!parts.empty() && ebur128_loudness_global_multiple(parts.data(), parts.size(), &value) == EBUR128_SUCCESS)
        figures.integratedLufs = value;
    if (!ranges.empty() && ebur128_loudness_range_multiple(ranges.data(), ranges.size(), &value) == EBUR128_SUCCESS)
        figures.rangeLu = value;
    for (int c = 0; c < channels_; ++c) {
        for (ebur128_state* part : parts)
            if (ebur128_sample_peak(part, static_cast<unsigned>(c), &value) == EBUR128_SUCCESS)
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
