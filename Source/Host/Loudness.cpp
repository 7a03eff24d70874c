#include "Loudness.h"

#include "HostCore.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace orvo {

namespace {

constexpr std::int64_t SCRATCH_FRAMES = 1024;

int CheckedRate(int sampleRate)
{
    if (sampleRate < meter::MIN_RATE)
        throw HostError("loudness meter", "cannot measure at " + std::to_string(sampleRate) + " Hz");
    return sampleRate;
}

LoudnessFigures FiguresOf(const meter::Figures& f)
{
    LoudnessFigures figures;
    figures.measured = true;
    figures.integratedLufs = f.integratedLufs;
    figures.rangeLu = f.rangeLu;
    figures.samplePeak = f.samplePeak;
    figures.truePeak = f.truePeak;
    return figures;
}

} // namespace

MeterInput::MeterInput(meter::Meter& meter, int stream, int channels)
    : meter_(meter), stream_(stream), channels_(channels), scratch_(static_cast<std::size_t>(SCRATCH_FRAMES * channels))
{
}

// Exact in float: 16-bit values and 24-bit values in the top of an int (the low byte is zero) scale by a power
// of two.
template <class T> void MeterInput::Convert(const T* samples, std::int64_t frames, float scale)
{
    while (frames > 0) {
        const std::int64_t n = std::min(frames, SCRATCH_FRAMES);
        const auto count = static_cast<std::size_t>(n * channels_);
        for (std::size_t i = 0; i < count; ++i)
            scratch_[i] = static_cast<float>(samples[i]) * scale;
        meter_.Add(stream_, scratch_.data(), n);
        samples += count;
        frames -= n;
    }
}

void MeterInput::Add(const short* samples, std::int64_t frames)
{
    Convert(samples, frames, 1.0f / 32768.0f);
}

void MeterInput::Add(const int* samples, std::int64_t frames)
{
    Convert(samples, frames, 1.0f / 2147483648.0f);
}

void MeterInput::Add(const float* samples, std::int64_t frames)
{
    meter_.Add(stream_, samples, frames);
}

LoudnessMeter::LoudnessMeter(int channels, int sampleRate)
    : meter_(1, channels, CheckedRate(sampleRate)), input_(meter_, 0, channels)
{
}

LoudnessFigures LoudnessMeter::Figures()
{
    return FiguresOf(meter_.Result(0));
}

JobLoudnessMeter::JobLoudnessMeter(int channels, int sampleRate)
    : channels_(channels), meter_(2, channels, CheckedRate(sampleRate)), input_(meter_, 0, channels),
      output_(meter_, 1, channels)
{
}

LoudnessFigures JobLoudnessMeter::Input()
{
    return FiguresOf(meter_.Result(0));
}

LoudnessFigures JobLoudnessMeter::Output()
{
    return FiguresOf(meter_.Result(1));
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
