#include "Loudness.h"

#include "HostCore.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace orvo {

namespace {

constexpr std::int64_t SCRATCH_FRAMES = 4096;

} // namespace

LoudnessMeter::LoudnessMeter(int channels, int sampleRate) : channels_(channels)
{
    if (sampleRate < meter::MIN_RATE)
        throw HostError("loudness meter", "cannot measure at " + std::to_string(sampleRate) + " Hz");
    meter_ = std::make_unique<meter::Meter>(2, channels, sampleRate);
    scratch_.resize(static_cast<std::size_t>(SCRATCH_FRAMES * channels));
}

// Exact in float: 16-bit values and 24-bit values in the top of an int (the low byte is zero) scale by a power
// of two.
template <class T> void LoudnessMeter::Convert(int stream, const T* samples, std::int64_t frames, float scale)
{
    while (frames > 0) {
        const std::int64_t n = std::min(frames, SCRATCH_FRAMES);
        const auto count = static_cast<std::size_t>(n * channels_);
        for (std::size_t i = 0; i < count; ++i)
            scratch_[i] = static_cast<float>(samples[i]) * scale;
        meter_->Add(stream, scratch_.data(), n);
        samples += count;
        frames -= n;
    }
}

void LoudnessMeter::Feed(int stream, const short* samples, std::int64_t frames)
{
    Convert(stream, samples, frames, 1.0f / 32768.0f);
}

void LoudnessMeter::Feed(int stream, const int* samples, std::int64_t frames)
{
    Convert(stream, samples, frames, 1.0f / 2147483648.0f);
}

void LoudnessMeter::Feed(int stream, const float* samples, std::int64_t frames)
{
    meter_->Add(stream, samples, frames);
}

LoudnessFigures LoudnessMeter::Figures(int stream)
{
    const meter::Figures f = meter_->Result(stream);
    LoudnessFigures figures;
    figures.measured = true;
    figures.integratedLufs = f.integratedLufs;
    figures.rangeLu = f.rangeLu;
    figures.samplePeak = f.samplePeak;
    figures.truePeak = f.truePeak;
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
