// Signal generators and bit-level helpers shared by the tests.
#ifndef ORVO_TEST_SIGNALS_H
#define ORVO_TEST_SIGNALS_H

#include <cstdint>
#include <cstring>
#include <vector>

inline std::uint32_t Bits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline float FromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Deterministic white noise in [-amplitude, amplitude), the same on every platform.
std::vector<float> Noise(std::size_t count, float amplitude, std::uint32_t seed);

// A loud, dense test signal: noise bursts over a low sine, peaking well above full scale.
std::vector<float> Program(std::size_t count, std::uint32_t seed);

// Band-limits interleaved samples in place as recorded audio is (two one-pole low-passes at about 5 kHz, per
// channel): far from Nyquist, where true-peak meters' interpolations part ways.
void BandLimit(std::vector<float>& samples, int channels);

// Noise, low-passed as a mix is, swelling and fading every 1.3 s with a 10 ms hit 8 dB over it every quarter
// second, peaking at 0.25: a dynamic piece whose peaks stand well above its loudness, as an unmastered mix's do.
std::vector<float> Swells(int rate, int seconds, int channels, std::uint32_t seed);

// Non-zero subnormal samples of random magnitude and sign.
std::vector<float> Subnormals(std::size_t count, std::uint32_t seed);

// Runs of everything a float stream can hold: normal noise, samples far above full scale, infinities of both
// signs, NaN, zeros of both signs and subnormals, each run long enough to drive the gain to its limits.
std::vector<float> Hostile(std::size_t count, std::uint32_t seed);

// Endless program material for long runs, made piece by piece and the same on every platform: passages of a few
// seconds of silence, sines, dense noise, decaying bursts and lone peaks, from -60 dB to 10 dB over full scale.
class ProgramStream {
  public:
    explicit ProgramStream(std::uint32_t seed);
    // The next count frames, interleaved stereo (left, right).
    void Next(float* frames, std::size_t count);

  private:
    void NewPassage();
    float Uniform();

    std::uint32_t state_;
    int kind_ = 0;
    std::size_t left_ = 0;
    float amplitude_ = 0.0f;
    float decay_ = 1.0f;
    float re_ = 1.0f, im_ = 0.0f, stepRe_ = 1.0f, stepIm_ = 0.0f; // a phasor for the sines
};

// Deterministic whole numbers from 0 to most, e.g. the frame counts of successive calls.
std::vector<int> RandomCounts(std::size_t count, int most, std::uint32_t seed);

#endif
