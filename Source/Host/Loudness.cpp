#include "Loudness.h"

#include "HostCore.h"

#include <OrvoFrontEnd.h>

#include <algorithm>
#include <cmath>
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

// Exact in float: the codecs scale 16-bit values and 24-bit values in the top of an int by a power of two.
template <class Codec> void MeterInput::Convert(const typename Codec::Sample* samples, std::int64_t frames)
{
    while (frames > 0) {
        const std::int64_t n = std::min(frames, SCRATCH_FRAMES);
        const auto count = static_cast<std::size_t>(n * channels_);
        for (std::size_t i = 0; i < count; ++i)
            scratch_[i] = Codec::ToFloat(samples[i]);
        meter_.Add(stream_, scratch_.data(), n);
        samples += count;
        frames -= n;
    }
}

void MeterInput::Add(const short* samples, std::int64_t frames)
{
    Convert<frontend::Int16Codec>(samples, frames);
}

void MeterInput::Add(const int* samples, std::int64_t frames)
{
    Convert<frontend::Int24MsbCodec>(samples, frames);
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

} // namespace orvo
