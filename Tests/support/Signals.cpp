/*
 * Builds repeatable test signals from one xorshift generator whose 32-bit state each caller owns.
 * The free functions seed a local state and return a whole vector, while ProgramStream keeps its
 * state between calls and hands out frames as asked. A seed of 0 is replaced by 1 throughout,
 * since a zero state would yield zeros forever. The order of the random draws is part of each
 * signal: adding or moving one changes everything after it.
 */
#include "support/Signals.h"

#include <algorithm>
#include <cmath>

namespace {

std::uint32_t NextRandom(std::uint32_t* state)
{
    // xorshift32: reproducible everywhere, no library generator whose sequence may differ.
    std::uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

float Uniform(std::uint32_t* state)
{
    // The top 24 bits fit a float exactly: 0 maps to -1 and 16777215 to 1 - 2^-23, so 1 itself is
    // not reached.
    return static_cast<float>(NextRandom(state) >> 8) * 0x1p-23f - 1.0f;
}

} // namespace

std::vector<float> Noise(std::size_t count, float amplitude, std::uint32_t seed)
{
    std::uint32_t state = seed == 0 ? 1u : seed;
    std::vector<float> out(count);
    for (auto& x : out)
        x = Uniform(&state) * amplitude;
    return out;
}

std::vector<float> Program(std::size_t count, std::uint32_t seed)
{
    std::uint32_t state = seed == 0 ? 1u : seed;
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float sine = 0.6f * static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
        // Samples 0 to 699 are loud, 700 to 2099 quiet, and 2100 starts the next loud stretch.
        const float burst = (i / 700) % 3 == 0 ? 1.4f : 0.2f;
        out[i] = sine + burst * Uniform(&state);
    }
    return out;
}

std::vector<int> RandomCounts(std::size_t count, int most, std::uint32_t seed)
{
    std::uint32_t state = seed == 0 ? 1u : seed;
    std::vector<int> out(count);
    // The remainder runs from 0 to most inclusive; most must not be negative, as -1 would make the
    // divisor 0.
    for (auto& n : out)
        n = static_cast<int>(NextRandom(&state) % static_cast<std::uint32_t>(most + 1));
    return out;
}

std::vector<float> Subnormals(std::size_t count, std::uint32_t seed)
{
    std::uint32_t state = seed == 0 ? 1u : seed;
    std::vector<float> out(count);
    for (auto& x : out) {
        const std::uint32_t r = NextRandom(&state);
        // Keeps the exponent field at zero: the low 23 bits are the magnitude, the forced lowest
        // bit rules out zero, and the top bit is the sign.
        x = FromBits(((r & 0x7FFFFFu) | 1u) | (r & 0x80000000u));
    }
    return out;
}

std::vector<float> Hostile(std::size_t count, std::uint32_t seed)
{
    const float kinds[] = {1.0f, 3.0e5f, 1.0e30f, INFINITY, NAN, 0.0f, 0x1p-140f, 0.02f};
    std::uint32_t state = seed == 0 ? 1u : seed;
    std::vector<float> out(count);
    std::size_t i = 0;
    while (i < count) {
        const std::uint32_t r = NextRandom(&state);
        const float scale = kinds[r % 8];
        // The low three bits of r chose the kind; bits from 8 upward choose a length of 1 to 600,
        // so one draw serves both.
        const std::size_t run = 1 + (r >> 8) % 600;
        for (std::size_t k = 0; k < run && i < count; ++k, ++i) {
            const float u = Uniform(&state);
            // Infinity, NaN and zero keep their value but take a random sign.
            out[i] = std::isfinite(scale) && scale != 0.0f ? u * scale : (u < 0.0f ? -scale : scale);
        }
    }
    return out;
}

ProgramStream::ProgramStream(std::uint32_t seed) : state_(seed == 0 ? 1u : seed)
{
    NewPassage();
}

// Covers 0 up to but not including 1, unlike the free function of the same name, which is centred
// on zero.
float ProgramStream::Uniform()
{
    return static_cast<float>(NextRandom(&state_) >> 8) * 0x1p-24f;
}

void ProgramStream::NewPassage()
{
    kind_ = static_cast<int>(NextRandom(&state_) % 5);
    // Between 4800 and 244799 frames, about 0.1 to 5.1 seconds at 48000.
    left_ = 4800 + NextRandom(&state_) % 240000;
    // -60 dB to +10 dB over full scale, evenly in decibels.
    amplitude_ = static_cast<float>(std::pow(10.0, (Uniform() * 70.0f - 60.0f) / 20.0f));
    decay_ = 1.0f - Uniform() * 0.001f;
    const double w = 0.0005 + Uniform() * 0.3;
    re_ = 1.0f;
    im_ = 0.0f;
    stepRe_ = static_cast<float>(std::cos(w));
    stepIm_ = static_cast<float>(std::sin(w));
}

// A passage carries on across calls, so splitting a request into smaller ones yields the same
// frames.
void ProgramStream::Next(float* frames, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (left_ == 0) NewPassage();
        --left_;
        float l = 0.0f, r = 0.0f;
        switch (kind_) {
        case 0: // silence
            break;
        case 1: { // a sine, the right channel a quarter turn behind
            // Held in a local because the next line still needs the old re_.
            const float re = re_ * stepRe_ - im_ * stepIm_;
            im_ = re_ * stepIm_ + im_ * stepRe_;
            re_ = re;
            l = amplitude_ * re_;
            r = amplitude_ * im_;
            break;
        }
        case 2: // dense noise
            l = amplitude_ * (2.0f * Uniform() - 1.0f);
            r = amplitude_ * (2.0f * Uniform() - 1.0f);
            break;
        case 3: // a decaying burst
            l = amplitude_ * (2.0f * Uniform() - 1.0f);
            r = l * 0.5f;
            amplitude_ = amplitude_ * decay_;
            break;
        default: // lone peaks in near silence
            l = NextRandom(&state_) % 2000 == 0 ? amplitude_ * 4.0f : 0.001f * (2.0f * Uniform() - 1.0f);
            r = -l;
            break;
        }
        frames[2 * i] = l;
        frames[2 * i + 1] = r;
    }
}

// Each pass moves the state halfway to the input, so a unit step gives 0.5, 0.75 and so on. There
// are two states, so channels must be 1 or 2.
void BandLimit(std::vector<float>& samples, int channels)
{
    for (int pass = 0; pass < 2; ++pass) {
        float state[2] = {0.0f, 0.0f};
        for (std::size_t i = 0; i < samples.size(); ++i) {
            float& s = state[i % static_cast<std::size_t>(channels)];
            s += 0.5f * (samples[i] - s);
            samples[i] = s;
        }
    }
}

std::vector<float> Swells(int rate, int seconds, int channels, std::uint32_t seed)
{
    constexpr double PI = 3.14159265358979323846; // M_PI is not standard C++: MinGW's strict mode lacks it
    std::vector<float> samples = Noise(static_cast<std::size_t>(rate) * seconds * channels, 1.0f, seed);
    BandLimit(samples, channels);
    BandLimit(samples, channels);
    float peak = 0.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The integer division gives the samples of one frame the same time, so swells and hits
        // fall together in all channels.
        const double t = static_cast<double>(i / static_cast<std::size_t>(channels)) / rate;
        const double swell = std::sin(PI * t / 1.3);
        // With a hit of 10 ms every quarter second standing 8 dB over it.
        const bool hit = std::fmod(t, 0.25) < 0.01;
        samples[i] *= static_cast<float>((0.3 + 0.7 * swell * swell) * (hit ? 2.5 : 1.0));
        peak = std::max(peak, std::fabs(samples[i]));
    }
    // Scaling by the measured peak comes last, once every sample has its envelope. An empty signal
    // does not reach the division.
    for (auto& v : samples)
        v *= 0.25f / peak;
    return samples;
}
