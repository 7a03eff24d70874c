#include "Loudness.h"

#include "HostCore.h"

#include <ebur128.h>
#include <sndfile.h>

#include <cmath>
#include <limits>

namespace orvo {

struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
    ~State()
    {
        if (meter != nullptr) ebur128_destroy(&meter);
    }
};

LoudnessMeter::LoudnessMeter(int channels, int sampleRate) : state_(std::make_unique<State>()), channels_(channels)
{
    state_->meter = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRate),
                                 EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
    if (state_->meter == nullptr) throw HostError("loudness meter", "could not be created");
    // One channel is a centre channel: the full weight, as the reference meters treat mono.
    if (channels == 1) ebur128_set_channel(state_->meter, 0, EBUR128_CENTER);
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::Add(const short* samples, std::int64_t frames)
{
    if (frames > 0) ebur128_add_frames_short(state_->meter, samples, static_cast<size_t>(frames));
}

void LoudnessMeter::Add(const int* samples, std::int64_t frames)
{
    if (frames > 0) ebur128_add_frames_int(state_->meter, samples, static_cast<size_t>(frames));
}

void LoudnessMeter::Add(const float* samples, std::int64_t frames)
{
    if (frames > 0) ebur128_add_frames_float(state_->meter, samples, static_cast<size_t>(frames));
}

LoudnessFigures LoudnessMeter::Figures() const
{
    LoudnessFigures figures;
    figures.measured = true;
    double value = 0.0;
    if (ebur128_loudness_global(state_->meter, &value) == EBUR128_SUCCESS) figures.integratedLufs = value;
    if (ebur128_loudness_range(state_->meter, &value) == EBUR128_SUCCESS) figures.rangeLu = value;
    for (int c = 0; c < channels_; ++c) {
        if (ebur128_sample_peak(state_->meter, static_cast<unsigned>(c), &value) == EBUR128_SUCCESS)
            figures.samplePeak = std::fmax(figures.samplePeak, value);
        if (ebur128_true_peak(state_->meter, static_cast<unsigned>(c), &value) == EBUR128_SUCCESS)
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
