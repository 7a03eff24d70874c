// A short, loud drums-and-bass loop for trying the tool without a file of one's own.
#include "HostCore.h"
#include "SoundFiles.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace orvo {

namespace {

constexpr int RATE = 48000;
constexpr double SECONDS = 6.0;
constexpr double BEAT = 0.5; // 120 beats per minute
constexpr double PI = 3.14159265358979323846;

// Reproducible noise for snare and hi-hat.
float Noise(std::uint32_t* state)
{
    std::uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return static_cast<float>(x >> 8) * 0x1p-23f - 1.0f;
}

double Kick(double t)
{
    // A falling pitch sweep with a click on top: the transient a limiter has to catch.
    const double phase = 2.0 * PI * (45.0 * t + (150.0 - 45.0) * 0.03 * (1.0 - std::exp(-t / 0.03)));
    return std::sin(phase) * std::exp(-t / 0.18) + (t < 0.002 ? 0.8 : 0.0);
}

double Bass(double t, double frequency)
{
    // Two detuned, slightly squared sines: dense low end that keeps the limiter busy between hits.
    const double a = std::sin(2.0 * PI * frequency * t);
    const double b = std::sin(2.0 * PI * frequency * 1.006 * t);
    return std::tanh(2.0 * (a + b)) * std::exp(-t / 0.6);
}

} // namespace

void MakeDemo(const std::string& path, bool force)
{
    const OutputTarget target = ResolveOutput(nullptr, path, force);
    const auto frames = static_cast<std::size_t>(SECONDS * RATE);
    std::vector<float> mix(frames * 2);
    const double notes[8] = {55.0, 55.0, 65.41, 55.0, 73.42, 65.41, 49.0, 51.91};
    std::uint32_t noise = 0x2545F491u;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / RATE;
        const double inBeat = std::fmod(t, BEAT);
        const auto beat = static_cast<int>(t / BEAT);
        const double eighth = std::fmod(t, BEAT / 2.0);
        const double kick = beat % 2 == 0 || inBeat > 0.25 ? Kick(inBeat > 0.25 ? inBeat - 0.25 : inBeat) : 0.0;
        const double snare = beat % 2 == 1 ? Noise(&noise) * std::exp(-inBeat / 0.07) +
                                                 0.5 * std::sin(2.0 * PI * 190.0 * inBeat) * std::exp(-inBeat / 0.05)
                                           : 0.0;
        const double hat = Noise(&noise) * std::exp(-eighth / 0.015);
        const double bass = Bass(eighth, notes[static_cast<int>(t / (BEAT / 2.0)) % 8]);
        const double centre = 0.9 * kick + 0.45 * bass;
        mix[2 * i] = static_cast<float>(centre + 0.55 * snare + 0.18 * hat);
        mix[2 * i + 1] = static_cast<float>(centre + 0.45 * snare + 0.24 * hat);
    }
    // As loud as 24-bit full scale allows: the transients touch the top.
    float peak = 0.0f;
    for (float x : mix)
        peak = std::fmax(peak, std::fabs(x));
    const float gain = 0.999f / peak;
    for (float& x : mix)
        x *= gain;

    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    OutputFile output(target, info);
    output.Write(mix.data(), static_cast<std::int64_t>(frames));
    output.Commit();
}

} // namespace orvo
