/*
 * Models the limiter effect one sample at a time. Derive clamps the settings and turns them into
 * coefficients; Channel::Step carries one channel's gain, hold count, smoothing filter and input
 * history from sample to sample; Effect owns two such channels plus the bypass and fade state.
 * Effect::Process makes two passes: it reads the input and, unless bypassed, runs it through the
 * channels, then writes the results while StepFade moves the crossfade gain.
 */
#include "support/Reference.h"

#include "support/Signals.h"

#include <cmath>
#include <cstring>

namespace reference {

namespace {

float Pow10(float x)
{
    return static_cast<float>(std::pow(10.0, static_cast<double>(x)));
}

// NaN fails both comparisons and comes back as NaN, so a caller that converts the result to an
// integer must test for it first.
float Clamped(float value, float low, float high)
{
    if (value < low) value = low;
    if (value > high) value = high;
    return value;
}

// Truncation toward zero into int32, saturating where the plain conversion would be undefined.
std::int32_t Truncate(float value)
{
    // NaN would pass both range checks below and reach a conversion that is undefined for it.
    if (std::isnan(value)) return 0;
    const double t = std::trunc(static_cast<double>(value));
    if (t > 2147483647.0) return 2147483647;
    if (t < -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(t);
}

} // namespace

Coefficients Derive(Settings* s, float sampleRate)
{
    const float fs = static_cast<float>(Truncate(sampleRate));
    Coefficients c{};
    s->inputGainDb = Clamped(s->inputGainDb, 0.0f, 30.0f);
    c.inputGain = Pow10(s->inputGainDb * 0.05f);
    s->thresholdDb = Clamped(s->thresholdDb, -100.0f, 0.0f);
    c.threshold = Pow10(s->thresholdDb * 0.05f);
    s->attackMs = Clamped(s->attackMs, 0.1f, 20.0f);
    const float attackSamples = fs * s->attackMs / 1000.0f;
    // The gain falls tenfold in attackSamples steps: 5 ms at 48000 is 240 samples, so each step
    // multiplies by 10^(-1/240), about 0.9905.
    c.attackStep = Pow10(-1.0f / attackSamples);
    s->ceilingOffsetDb = Clamped(s->ceilingOffsetDb, -1.0f, 0.0f);
    // Needs the threshold already clamped, as the offset is added to it in decibels: 0 and -0.848
    // give about 0.907.
    c.ceiling = Pow10((s->thresholdDb + s->ceilingOffsetDb) * 0.05f);
    // Held from above only. A negative hold can give a negative count, which Step sets to 0 on the
    // next sample that does not attack.
    if (s->holdMs > 20.0f) s->holdMs = 20.0f;
    const float holdTime = fs * s->holdMs / 1000.0f;
    c.holdSamples = static_cast<float>(Truncate(holdTime + 0.5f));
    s->releaseMs = Clamped(s->releaseMs, 10.0f, 2000.0f);
    const float releaseSamples = fs * s->releaseMs / 1000.0f;
    c.releaseCoeff = static_cast<float>(std::exp(static_cast<double>(-1.0f / releaseSamples)));
    c.invCeiling = 1.0f / c.ceiling;
    return c;
}

Channel::Channel(Settings settings, float sampleRate)
{
    coefficients = Derive(&settings, sampleRate);
    const float l = settings.lookaheadSamples;
    // NaN is tested first because Clamped lets it through. A fraction is dropped, so 131.7 delays
    // by 131 samples.
    lookahead = std::isnan(l) ? 0 : static_cast<int>(Clamped(l, 0.0f, 2000.0f));
}

// The gain is worked out from the sample arriving now but applied to the one that came lookahead
// samples earlier, so it can fall before a peak reaches the output.
float Channel::Step(float x)
{
    const Coefficients& c = coefficients;
    const float level = std::fabs(x) * gain * c.inputGain;
    // "Not at or below": the same as "above" for every number; a NaN level (infinity times a zero gain) attacks.
    if (!(level <= c.threshold)) {
        const float r = 1.0f - (level - c.threshold);
        // The larger factor wins, so attackStep is the fastest fall per sample. With a step of
        // 0.9905, an excess of 0.001 multiplies by 0.999, while an excess of 0.5 multiplies by
        // 0.9905. A NaN r also takes attackStep.
        gain = r > c.attackStep ? gain * r : gain * c.attackStep;
        holdCount = c.holdSamples;
    } else if (holdCount != 0.0f) {
        holdCount = holdCount > 1.0f ? holdCount - 1.0f : 0.0f;
    } else {
        const float u = 1.0f - gain;
        // The distance from unity is scaled by a mix of releaseCoeff and level over ceiling:
        // silence shrinks it by releaseCoeff, a level at the ceiling keeps it, and a level between
        // ceiling and threshold widens it. Regrouping the terms could change the rounding and so
        // the output bits.
        const float pull = (1.0f - c.releaseCoeff) * u * (c.invCeiling * level);
        gain = 1.0f - (pull + u * c.releaseCoeff);
        // Never below 0: a negative gain would release to infinity on the next infinite sample.
        if (gain < 0.0f) gain = 0.0f;
    }

    history.push_back(x);
    const std::size_t now = history.size() - 1;
    // The current sample is already in the history, so a lookahead of 0 returns x itself. With
    // 131, the first 131 outputs come from zeros.
    const float delayed = now >= static_cast<std::size_t>(lookahead) ? history[now - lookahead] : 0.0f;

    // Uses y1 before this sample's gain enters the filter, so a gain change is first heard one
    // sample later. A fresh channel has y1 at 0 and starts silent.
    const float applied = y1 * 0.00160315982f;
    const float out = delayed * applied;
    const float y = gain * c.inputGain - y1 * -1.93023705f - y2 * 0.931840420f;
    y2 = y1;
    y1 = y;
    return out;
}

Effect::Effect(int bits, int channelCount_, bool interleaved_, std::uint32_t rate)
    : sampleBits(bits), channelCount(channelCount_), interleaved(interleaved_), sampleRate(rate),
      engineRate(static_cast<float>(rate))
{
    ResetLimiter();
}

// Both channels start over with default settings and empty history; bypass and fade state stay as
// they are.
void Effect::ResetLimiter()
{
    channels.assign(2, Channel(Settings{}, engineRate));
}

void Effect::SetBypass(std::int32_t value)
{
    pendingBypass = value & 1;
    // With the fade bit, the new state waits in pendingBypass until StepFade reaches the bottom.
    // The rate is 2 over the fade time because the ramp goes down and up again within it: 0.2 s
    // gives -10 per second.
    if (value & 0x10000)
        fadeRate = -(2.0f / fadeTime);
    else
        bypassState = value & 1;
}

void Effect::SetFadeTimeMs(std::int32_t ms)
{
    fadeTime = static_cast<float>(ms) / 1000.0f;
}

void Effect::StepFade(float* gainOut, std::uint32_t* scaledOut, std::uint32_t fullScale)
{
    // An idle ramp leaves both outputs alone, so the caller must have set them beforehand.
    if (fadeRate == 0.0f) return;
    fadeGain = 1.0f / engineRate * fadeRate + fadeGain;
    if (fadeGain < 0.0f) {
        fadeGain = 0.0f;
        bypassState = pendingBypass;
        fadeRate = -fadeRate;
    } else if (fadeGain > 1.0f) {
        fadeGain = 1.0f;
        fadeRate = 0.0f;
    }
    *gainOut = fadeGain;
    *scaledOut = static_cast<std::uint32_t>(static_cast<float>(fullScale) * fadeGain);
}

namespace {

// Address of channel c (0 left, 1 right) of frame i.
const std::uint8_t* SampleAt(const void* buffer, bool interleaved, int channelCount, int size, std::size_t i, int c)
{
    if (interleaved) return static_cast<const std::uint8_t*>(buffer) + (i * channelCount + c) * size;
    return static_cast<const std::uint8_t* const*>(buffer)[c] + i * size;
}

std::int32_t ReadInteger(const std::uint8_t* p, int size)
{
    // The cast wraps the unsigned sum into the signed range: bytes FF FF give 65535, which becomes
    // -1.
    if (size == 2) return static_cast<std::int16_t>(p[0] + 256 * p[1]);
    std::int32_t sample = p[0] + 256 * p[1] + 65536 * p[2];
    if (sample >= 8388608) sample -= 16777216;
    return sample * 256;
}

void WriteInteger(std::uint8_t* p, int size, std::int32_t v)
{
    if (size == 2) {
        const auto low = static_cast<std::uint16_t>(v);
        p[0] = static_cast<std::uint8_t>(low & 0xFF);
        p[1] = static_cast<std::uint8_t>(low >> 8);
        return;
    }
    // Rounds down instead of toward zero, so any value from -256 to -1 is stored as -1.
    const auto sample = static_cast<std::int32_t>(std::floor(static_cast<double>(v) / 256.0));
    const auto packed = static_cast<std::uint32_t>(sample);
    p[0] = static_cast<std::uint8_t>(packed & 0xFF);
    p[1] = static_cast<std::uint8_t>((packed >> 8) & 0xFF);
    p[2] = static_cast<std::uint8_t>((packed >> 16) & 0xFF);
}

} // namespace

void Effect::Process(const void* input, void* output, std::uint32_t frames)
{
    const int bytes = sampleBits / 8;
    const bool integer = bytes == 2 || bytes == 3;
    const int size = integer ? bytes : 4;
    const std::uint32_t fullScale = !integer ? 1u : bytes == 2 ? 32767u : 2147483648u;
    const float inputScale = bytes == 2 ? FromBits(0x38000100u) : FromBits(0x30000000u);
    // Taken once per call: when the ramp reaches its bottom midway, the switch to the pending
    // state is heard from the next call on.
    const bool limiting = bypassState == 0;
    float gain = fadeGain;
    std::uint32_t scaled = fullScale;

    // Read the whole call first, as the host may hand the same memory as input and output.
    std::vector<float> source(2 * std::size_t{frames});
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const std::uint8_t* p = SampleAt(input, interleaved, channelCount, size, i, c);
            float x;
            if (integer) {
                x = static_cast<float>(ReadInteger(p, size));
                if (limiting) x = x * inputScale;
            } else {
                std::memcpy(&x, p, 4);
                if (limiting && std::isnan(x)) x = 0.0f;
            }
            source[2 * i + c] = limiting ? channels[c].Step(x) : x;
        }
    }

    for (std::size_t i = 0; i < frames; ++i) {
        StepFade(&gain, &scaled, fullScale);
        for (int c = 0; c < 2; ++c) {
            auto* p = const_cast<std::uint8_t*>(SampleAt(output, interleaved, channelCount, size, i, c));
            const float x = source[2 * i + c];
            if (!integer) {
                // NaN results in one form on every processor: a bypassed NaN sample quieted, any other 0xFFC00000.
                float y = x * gain;
                if (std::isnan(y)) {
                    std::uint32_t bits;
                    std::memcpy(&bits, &x, 4);
                    y = FromBits(!limiting && std::isnan(x) ? bits | 0x00400000u : 0xFFC00000u);
                }
                std::memcpy(p, &y, 4);
            } else if (limiting) {
                // Clamping before scaling keeps the product inside the integer range: at 16 bits
                // the largest result is 32767 * 0.99, cut to 32439.
                const float clamped = x > 0.99f ? 0.99f : x < -0.99f ? -0.99f : x;
                WriteInteger(p, size, static_cast<std::int32_t>(static_cast<float>(scaled) * clamped));
            } else {
                WriteInteger(p, size, static_cast<std::int32_t>(x * gain));
            }
        }
    }
}

} // namespace reference
