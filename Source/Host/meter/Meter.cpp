#include "meter/Meter.h"

#include <algorithm>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace orvo::meter {

namespace {

// Grows when one stream runs further ahead of the other (JobLoudnessMeter feeds them in step, in small pieces).
constexpr std::int64_t BUFFER_FRAMES = 4096;
constexpr int MOMENTARY_BLOCKS = 4;   // 400 ms of 100 ms blocks
constexpr int SHORT_TERM_BLOCKS = 30; // 3 s
constexpr int SHORT_TERM_STEP = 1;    // every 100 ms
constexpr int STEPS = 10;             // of the readings, in a block
constexpr double LOWEST = -70.0;      // the absolute gate, LUFS
constexpr int BINS_PER_LU = 100;
constexpr int BINS = 100 * BINS_PER_LU; // up to +30 LUFS
constexpr int PAGE_BINS = 250;          // 4000 bytes
// Filter memory this small after a block is set to zero, so that a long silence never runs into subnormal
// doubles (a hundred times slower on x86); it is some 3000 dB below any sample a file can hold.
constexpr double NEGLIGIBLE = 1e-150;

double Loudness(double energy)
{
    return -0.691 + 10.0 * std::log10(energy);
}

// The analogue high shelf and second-order high-pass whose bilinear transforms at 48 kHz give BS.1770's table.
constexpr double SHELF_HZ = 1681.974450955533;
constexpr double SHELF_GAIN_DB = 3.999843853973347;
constexpr double SHELF_Q = 0.7071752369554196;
constexpr double SHELF_MID = 0.4996667741545416; // the mid gain as a power of the high-frequency gain
constexpr double HIGH_PASS_HZ = 38.13547087602444;
constexpr double HIGH_PASS_Q = 0.5003270373238773;

// BS.1770-4 Annex 2: phase p's taps, in the order they meet x[n], x[n-1], ...
constexpr float ANNEX2_TAPS[4][PEAK_TAPS] = {
    {0.0017089843750f, 0.0109863281250f, -0.0196533203125f, 0.0332031250000f, -0.0594482421875f, 0.1373291015625f,
     0.9721679687500f, -0.1022949218750f, 0.0476074218750f, -0.0266113281250f, 0.0148925781250f, -0.0083007812500f},
    {-0.0291748046875f, 0.0292968750000f, -0.0517578125000f, 0.0891113281250f, -0.1665039062500f, 0.4650878906250f,
     0.7797851562500f, -0.2003173828125f, 0.1015625000000f, -0.0582275390625f, 0.0330810546875f, -0.0189208984375f},
    {-0.0189208984375f, 0.0330810546875f, -0.0582275390625f, 0.1015625000000f, -0.2003173828125f, 0.7797851562500f,
     0.4650878906250f, -0.1665039062500f, 0.0891113281250f, -0.0517578125000f, 0.0292968750000f, -0.0291748046875f},
    {-0.0083007812500f, 0.0148925781250f, -0.0266113281250f, 0.0476074218750f, -0.1022949218750f, 0.9721679687500f,
     0.1373291015625f, -0.0594482421875f, 0.0332031250000f, -0.0196533203125f, 0.0109863281250f, 0.0017089843750f},
};

} // namespace

KWeighting KWeightingFor(int sampleRate)
{
    const double rate = sampleRate;
    KWeighting k;
    {
        const double t = std::tan(std::numbers::pi * SHELF_HZ / rate);
        const double high = std::pow(10.0, SHELF_GAIN_DB / 20.0);
        const double mid = std::pow(high, SHELF_MID);
        const double a0 = 1.0 + t / SHELF_Q + t * t;
        k.shelf.b0 = (high + mid * t / SHELF_Q + t * t) / a0;
        k.shelf.b1 = 2.0 * (t * t - high) / a0;
        k.shelf.b2 = (high - mid * t / SHELF_Q + t * t) / a0;
        k.shelf.a1 = 2.0 * (t * t - 1.0) / a0;
        k.shelf.a2 = (1.0 - t / SHELF_Q + t * t) / a0;
    }
    {
        // The table's numerator is 1, -2, 1 as it stands (not divided by a0): the -0.691 offset counts on it.
        const double t = std::tan(std::numbers::pi * HIGH_PASS_HZ / rate);
        const double a0 = 1.0 + t / HIGH_PASS_Q + t * t;
        k.highPass = {1.0, -2.0, 1.0, 2.0 * (t * t - 1.0) / a0, (1.0 - t / HIGH_PASS_Q + t * t) / a0};
    }
    return k;
}

PeakFilter PeakFilterFor(int sampleRate)
{
    PeakFilter f;
    f.phases = sampleRate < 96000 ? 4 : sampleRate < 192000 ? 2 : 0;
    double largest = 0.0;
    for (int p = 0; p < f.phases; ++p) {
        // 2x: the 4x grid's points half a sample apart, phases 0 and 2.
        const int from = f.phases == 4 ? p : 2 * p;
        double sum = 0.0;
        for (int k = 0; k < PEAK_TAPS; ++k)
            sum += std::fabs(static_cast<double>(ANNEX2_TAPS[from][k]));
        largest = std::max(largest, sum);
        if (f.phases == 2) std::copy(std::begin(ANNEX2_TAPS[from]), std::end(ANNEX2_TAPS[from]), f.taps[p]);
    }
    if (f.phases == 4) {
        // Exact: the taps are multiples of 2^-16 below 1.
        for (int q = 0; q < 2; ++q)
            for (int k = 0; k < FOLDED_TAPS; ++k) {
                f.fold[q].sum[k] = ANNEX2_TAPS[q][k] + ANNEX2_TAPS[q][PEAK_TAPS - 1 - k];
                f.fold[q].diff[k] = ANNEX2_TAPS[q][k] - ANNEX2_TAPS[q][PEAK_TAPS - 1 - k];
            }
    }
    // The float sums of 12 products round by at most a few parts in 10^7; the margin covers that many times over.
    f.bound = std::nextafter(static_cast<float>(largest * (1.0 + 0x1p-10)), HUGE_VALF);
    return f;
}

Meter::Meter(int streams, int channels, int sampleRate, InstructionSet isa, bool skipPeaks)
    : streams_(streams), channels_(channels), blockFrames_((static_cast<std::int64_t>(sampleRate) + 5) / 10),
      kernels_(KernelsFor(isa)), weighting_(KWeightingFor(sampleRate)), filter_(PeakFilterFor(sampleRate)),
      skipPeaks_(skipPeaks)
{
    if (streams < 1 || streams > MAX_STREAMS || channels < 1 || channels > 2)
        throw std::invalid_argument("the meter takes one or two streams of one or two channels");
    if (sampleRate < MIN_RATE) throw std::invalid_argument("the sample rate is too low to meter");
    for (int k = 0; k < STEPS; ++k)
        stepEnds_[k] = ((k + 1) * blockFrames_ + STEPS / 2) / STEPS;
    buffer_.assign(static_cast<std::size_t>((PEAK_HISTORY + BUFFER_FRAMES) * LANES), 0.0f);
    for (int i = 0; i < streams; ++i) {
        stream_[i].momentary.pages.resize(BINS / PAGE_BINS);
        stream_[i].shortTerm.pages.resize(BINS / PAGE_BINS);
    }
}

void Meter::Add(int stream, const float* samples, std::int64_t frames)
{
    const auto channels = static_cast<std::size_t>(channels_);
    while (frames > 0) {
        std::int64_t n = 0;
        float* __restrict to = Room(stream, frames, &n);
        if (to == nullptr) return;
        const float* __restrict from = samples;
        const auto count = static_cast<std::size_t>(n);
        if (channels == 2) {
            for (std::size_t i = 0; i < count; ++i) {
                to[i * LANES] = from[2 * i];
                to[i * LANES + 1] = from[2 * i + 1];
            }
        } else {
            for (std::size_t i = 0; i < count; ++i)
                to[i * LANES] = from[i];
        }
        Commit(stream, n);
        samples += count * channels;
        frames -= n;
    }
}

float* Meter::Room(int stream, std::int64_t wanted, std::int64_t* frames)
{
    *frames = 0;
    if (finished_ || wanted <= 0) return nullptr;
    Stream& s = stream_[stream];
    auto capacity = static_cast<std::int64_t>(buffer_.size() / LANES);
    if (s.written == capacity) {
        // Keep the interpolator's history before the frames still to measure; grow only when a stream is a whole
        // buffer ahead of the other.
        std::int64_t last = PEAK_HISTORY;
        for (int i = 0; i < streams_; ++i)
            last = std::max(last, stream_[i].written);
        const std::int64_t from = read_ - PEAK_HISTORY;
        std::memmove(buffer_.data(), buffer_.data() + from * LANES,
                     static_cast<std::size_t>((last - from) * LANES) * sizeof(float));
        for (int i = 0; i < streams_; ++i)
            stream_[i].written -= from;
        read_ = PEAK_HISTORY;
        if (s.written == capacity) {
            capacity *= 2;
            buffer_.resize(static_cast<std::size_t>(capacity * LANES), 0.0f);
        }
    }
    *frames = std::min(wanted, capacity - s.written);
    return buffer_.data() + s.written * LANES + stream * channels_;
}

void Meter::Commit(int stream, std::int64_t frames)
{
    stream_[stream].written += frames;
    Pump();
}

void Meter::Pump()
{
    std::int64_t ready = stream_[0].written;
    for (int i = 1; i < streams_; ++i)
        ready = std::min(ready, stream_[i].written);
    if (ready > read_) Measure(ready - read_, (1 << streams_) - 1);
}

// Measures frames from read_ on for the streams in the mask, stopping at each of their 100 ms blocks' ends.
void Meter::Measure(std::int64_t frames, int streamMask)
{
    while (frames > 0) {
        std::int64_t n = frames;
        for (int i = 0; i < streams_; ++i)
            if (streamMask & (1 << i)) n = std::min(n, blockFrames_ - stream_[i].fill);
        const float* x = buffer_.data() + read_ * LANES;
        Weigh(x, n, streamMask);
        read_ += n;
        frames -= n;
        for (int i = 0; i < streams_; ++i)
            if ((streamMask & (1 << i)) && stream_[i].fill == blockFrames_) EndBlock(i);
    }
}

// The K-weighting and the peaks of frames within the streams' blocks, stopping at each of their 10 ms steps for
// the readings (the peaks come out the same however the frames are cut).
void Meter::Weigh(const float* x, std::int64_t frames, int streamMask)
{
    while (frames > 0) {
        std::int64_t n = frames;
        for (int i = 0; i < streams_; ++i)
            if (streamMask & (1 << i)) n = std::min(n, stepEnds_[stream_[i].step] - stream_[i].fill);
        kernels_.measure(x, static_cast<std::size_t>(n), weighting_, weights_, filter_, peaks_, skipPeaks_);
        x += n * LANES;
        frames -= n;
        for (int i = 0; i < streams_; ++i) {
            if (!(streamMask & (1 << i))) continue;
            stream_[i].fill += n;
            if (stream_[i].fill == stepEnds_[stream_[i].step]) EndStep(i);
        }
    }
}

// The rest of one stream, once the other has ended: its lanes are measured on, the others' left as they were.
void Meter::MeasureAlone(int stream)
{
    const WeightingState weights = weights_;
    const PeakState peaks = peaks_;
    const std::int64_t from = read_;
    Measure(stream_[stream].written - read_, 1 << stream);
    read_ = from; // other streams' positions are not moved
    for (int lane = 0; lane < LANES; ++lane) {
        if (lane / channels_ == stream) continue;
        weights_.x1[lane] = weights.x1[lane];
        weights_.x2[lane] = weights.x2[lane];
        weights_.y1[lane] = weights.y1[lane];
        weights_.y2[lane] = weights.y2[lane];
        weights_.w1[lane] = weights.w1[lane];
        weights_.w2[lane] = weights.w2[lane];
        weights_.energy[lane] = weights.energy[lane];
        peaks_.sample[lane] = peaks.sample[lane];
        peaks_.over[lane] = peaks.over[lane];
    }
}

double Meter::RecentSum(const Stream& s, int count) const
{
    double sum = 0.0;
    for (std::int64_t b = s.blocks - count; b < s.blocks; ++b)
        sum += s.recent[b % SHORT_TERM_BLOCKS];
    return sum;
}

// The energy per frame of the window of `blocks` blocks ending now, `energy` into the block in progress: the
// blocks before it whole (prior), and of the oldest only what follows its steps done here. At a block's end
// this is the gating block's energy, bit for bit.
double Meter::Window(const Stream& s, double energy, int blocks, double prior) const
{
    double sum = energy + prior;
    if (s.step < STEPS) {
        const auto oldest = static_cast<std::size_t>((s.blocks - blocks) % SHORT_TERM_BLOCKS);
        sum = sum + (s.recent[oldest] - s.stepped[oldest][s.step - 1]);
    }
    return sum / (blocks * static_cast<double>(blockFrames_));
}

void Meter::EndStep(int stream)
{
    Stream& s = stream_[stream];
    double energy = 0.0;
    for (int lane = stream * channels_; lane < (stream + 1) * channels_; ++lane)
        energy += weights_.energy[lane];
    ++s.step;
    const std::int64_t steps = s.blocks * STEPS + s.step;
    if (steps >= MOMENTARY_BLOCKS * STEPS) {
        s.momentaryNow = Window(s, energy, MOMENTARY_BLOCKS, s.priorMomentary);
        if (s.momentaryNow > s.maxMomentary) s.maxMomentary = s.momentaryNow;
    }
    if (steps >= SHORT_TERM_BLOCKS * STEPS) {
        s.shortTermNow = Window(s, energy, SHORT_TERM_BLOCKS, s.priorShortTerm);
        if (s.shortTermNow > s.maxShortTerm) s.maxShortTerm = s.shortTermNow;
    }
    // After the short-term window read the slot: it held the block 30 before this one.
    s.stepped[s.blocks % SHORT_TERM_BLOCKS][s.step - 1] = energy;
}

void Meter::EndBlock(int stream)
{
    Stream& s = stream_[stream];
    double energy = 0.0;
    for (int lane = stream * channels_; lane < (stream + 1) * channels_; ++lane) {
        energy += weights_.energy[lane];
        weights_.energy[lane] = 0.0;
        const double memory[] = {weights_.x1[lane], weights_.x2[lane], weights_.y1[lane],
                                 weights_.y2[lane], weights_.w1[lane], weights_.w2[lane]};
        if (std::all_of(std::begin(memory), std::end(memory), [](double v) { return std::fabs(v) < NEGLIGIBLE; })) {
            weights_.x1[lane] = weights_.x2[lane] = weights_.y1[lane] = 0.0;
            weights_.y2[lane] = weights_.w1[lane] = weights_.w2[lane] = 0.0;
        }
    }
    s.fill = 0;
    s.step = 0;
    s.recent[s.blocks % SHORT_TERM_BLOCKS] = energy;
    ++s.blocks;
    if (s.blocks >= MOMENTARY_BLOCKS - 1) s.priorMomentary = RecentSum(s, MOMENTARY_BLOCKS - 1);
    if (s.blocks >= SHORT_TERM_BLOCKS - 1) s.priorShortTerm = RecentSum(s, SHORT_TERM_BLOCKS - 1);
    const auto frames = static_cast<double>(blockFrames_);
    if (s.blocks >= MOMENTARY_BLOCKS) s.momentary.Add(RecentSum(s, MOMENTARY_BLOCKS) / (MOMENTARY_BLOCKS * frames));
    if (s.blocks >= SHORT_TERM_BLOCKS && (s.blocks - SHORT_TERM_BLOCKS) % SHORT_TERM_STEP == 0)
        s.shortTerm.Add(RecentSum(s, SHORT_TERM_BLOCKS) / (SHORT_TERM_BLOCKS * frames));
}

void Meter::Histogram::Add(double energy)
{
    const double loudness = Loudness(energy);
    if (!(loudness > LOWEST)) return; // NaN too
    const double at = (loudness - LOWEST) * BINS_PER_LU;
    const int bin = at < BINS - 1 ? static_cast<int>(at) : BINS - 1;
    auto& page = pages[static_cast<std::size_t>(bin / PAGE_BINS)];
    if (!page) page = std::make_unique<Bin[]>(PAGE_BINS);
    Bin& b = page[bin % PAGE_BINS];
    b.energy += energy;
    ++b.count;
}

// The bins of the allocated pages from the quietest, until visit returns true (then so does this).
template <class F> bool Meter::Histogram::Visit(F visit) const
{
    for (const auto& page : pages) {
        if (!page) continue;
        for (int i = 0; i < PAGE_BINS; ++i)
            if (visit(page[i])) return true;
    }
    return false;
}

double Meter::Histogram::Gate(double below) const
{
    double total = 0.0;
    std::uint64_t n = 0;
    Visit([&](const Bin& b) {
        total += b.energy;
        n += b.count;
        return false;
    });
    return n == 0 ? NAN : Loudness(total / static_cast<double>(n)) - below;
}

bool Meter::Histogram::Passes(const Bin& b, double gate)
{
    return b.count > 0 && Loudness(b.energy / static_cast<double>(b.count)) > gate;
}

double Meter::Histogram::Mean(double gate, std::uint64_t* count) const
{
    double passed = 0.0;
    *count = 0;
    Visit([&](const Bin& b) {
        if (Passes(b, gate)) {
            passed += b.energy;
            *count += b.count;
        }
        return false;
    });
    return *count == 0 ? 0.0 : passed / static_cast<double>(*count);
}

double Meter::Histogram::Rank(double gate, std::uint64_t rank) const
{
    std::uint64_t below = 0;
    double loudness = NAN;
    Visit([&](const Bin& b) {
        if (!Passes(b, gate)) return false;
        below += b.count;
        if (rank >= below) return false;
        loudness = Loudness(b.energy / static_cast<double>(b.count));
        return true;
    });
    return loudness;
}

Figures Meter::Result(int stream)
{
    if (!finished_) {
        Pump();
        for (int i = 0; i < streams_; ++i)
            if (stream_[i].written > read_) MeasureAlone(i);
        finished_ = true;
    }
    const Stream& s = stream_[stream];
    Figures f;
    std::uint64_t n = 0;
    const double mean = s.momentary.Mean(s.momentary.Gate(10.0), &n);
    if (n > 0) f.integratedLufs = Loudness(mean);
    const double gate = s.shortTerm.Gate(20.0);
    s.shortTerm.Mean(gate, &n);
    if (n > 0) {
        // Nearest ranks, as a sorted list of the values would give them.
        const auto low = static_cast<std::uint64_t>(static_cast<double>(n - 1) * 0.10 + 0.5);
        const auto high = static_cast<std::uint64_t>(static_cast<double>(n - 1) * 0.95 + 0.5);
        f.rangeLu = s.shortTerm.Rank(gate, high) - s.shortTerm.Rank(gate, low);
    }
    f.maxMomentaryLufs = Loudness(s.maxMomentary);
    f.maxShortTermLufs = Loudness(s.maxShortTerm);
    for (int lane = stream * channels_; lane < (stream + 1) * channels_; ++lane) {
        f.samplePeak = std::max(f.samplePeak, static_cast<double>(peaks_.sample[lane]));
        f.truePeak = std::max(f.truePeak, static_cast<double>(std::max(peaks_.sample[lane], peaks_.over[lane])));
    }
    return f;
}

Readings Meter::Now(int stream) const
{
    const Stream& s = stream_[stream];
    return {Loudness(s.momentaryNow), Loudness(s.shortTermNow)};
}

} // namespace orvo::meter
