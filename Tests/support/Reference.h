// A plain, sample-at-a-time model of the whole effect, written from the definition of the algorithm and sharing no
// code with the library: no blocks, no scratch buffers, no cursors. Tests run it next to the library and compare
// every output bit, so any faster rewrite of the engine or the sample paths must keep producing the same audio.
#ifndef ORVO_TEST_REFERENCE_H
#define ORVO_TEST_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

struct Settings {
    float inputGainDb = 4.0f;
    float thresholdDb = 0.0f;
    float attackMs = 5.0f;
    float releaseMs = 1384.0f;
    float ceilingOffsetDb = -0.848f;
    float holdMs = 0.0f;
    float lookaheadSamples = 131.0f;
};

struct Coefficients {
    float inputGain;
    float threshold;
    float attackStep;
    float ceiling;
    float holdSamples;
    float releaseCoeff;
    float invCeiling;
};

// Clamps the settings in place, as the engine does with its working copy, and derives the coefficients.
Coefficients Derive(Settings* settings, float sampleRate);

// One channel's limiter; Step takes one input sample and gives one output sample.
class Channel {
  public:
    Channel(Settings settings, float sampleRate);
    float Step(float x);

    Coefficients coefficients{};
    int lookahead = 0;
    std::vector<float> history; // every input so far; the delayed sample is looked up here
    float gain = 1.0f;
    float holdCount = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
};

// The effect as the host sees it through the six entry points, for a format InitEffect accepts (or one that
// ReinitEffect stores with a channel count of at least 2).
class Effect {
  public:
    Effect(int sampleBits, int channelCount, bool interleaved, std::uint32_t sampleRate);

    // Process with any frame count (already reduced modulo 65536): one call, however long.
    void Process(const void* input, void* output, std::uint32_t frames);
    void SetBypass(std::int32_t value);
    void SetFadeTimeMs(std::int32_t ms);
    void ResetLimiter();
    std::int32_t BypassState() const { return bypassState; }

    int sampleBits;
    int channelCount;
    bool interleaved;
    std::uint32_t sampleRate;
    float engineRate;
    std::vector<Channel> channels;
    std::int32_t bypassState = 0;
    std::int32_t pendingBypass = 0;
    float fadeRate = 0.0f;
    float fadeGain = 1.0f;
    float fadeTime = 0.2f;

  private:
    void StepFade(float* gainOut, std::uint32_t* scaledOut, std::uint32_t fullScale);
};

} // namespace reference

#endif
