// The conformance scenarios: named runs of the effect (format, layout, rate, signal, call sizes, host events)
// whose output bytes have one SHA-256 on every platform and build. The expected digests come from the reference
// model (MakeConformanceTable.cpp) and are committed in ConformanceTable.inc; the runner checks the library
// against them through the public header alone.
//
// Plain C++17 and the C library only: no threads, files or platform calls, so the same source runs on emulated
// targets, under wine and in a browser. The input signals are built from integers by exact operations, so they
// are the same bits everywhere without any floating-point library call.
#ifndef ORVO_CONFORMANCE_H
#define ORVO_CONFORMANCE_H

#include "OrvoLimiter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace conformance {

enum class Signal {
    Program,   // passages of silence, noise, square waves, clicks and full-scale noise; floats up to 8x full scale
    Quiet,     // noise 30 dB under full scale: the limiter only releases
    Hostile,   // floats only: infinities, NaNs, the largest floats, subnormals, signed zeros between noise
    Impulses,  // silence with isolated full-scale clicks
    NearLimit, // noise just under and just over the threshold, in alternating passages
};

enum class Calls {
    Fixed1024,    // the library's internal piece size
    Fixed64,      // small host periods
    Single,       // the whole stream in one call
    Mixed,        // 1, 7, 0, 300, 1023, 1025, 31, 4096
    UpperBits,    // counts with bits above the low 16 set: 65536 + k processes k frames
    Random,       // deterministic sizes from 0 to 2100
    NoneThenMany, // zero-frame calls between single frames, then 512
};

enum class Events {
    None,
    FadeToBypassAndBack, // 50 ms fades to bypass and back
    HardSwitches,        // bypass on and off at once
    ResetsAndFadeTimes,  // limiter resets; fade times 0, negative, 7 and 251 ms
    SwitchDuringFade,    // reversals in the middle of fades
};

struct Scenario {
    const char* name;
    int sampleBits; // 16, 24 or 32 (float)
    bool interleaved;
    int channelCount; // interleaved only; above 2 is stored by ReinitEffect
    bool inPlace;
    std::uint32_t rate;
    Signal signal;
    std::uint32_t seed;
    Calls calls;
    Events events;
    std::size_t frames;
};

// clang-format off
inline const Scenario kScenarios[] = {
    {"f32-i2-48000-program-1024",          32, true,  2, false, 48000,  Signal::Program,   1,  Calls::Fixed1024,    Events::None,                 24000},
    {"f32-i2-44100-program-64",            32, true,  2, false, 44100,  Signal::Program,   2,  Calls::Fixed64,      Events::None,                 24000},
    {"f32-i2-96000-program-single",        32, true,  2, false, 96000,  Signal::Program,   3,  Calls::Single,       Events::None,                 30000},
    {"f32-i2-48000-quiet-mixed",           32, true,  2, false, 48000,  Signal::Quiet,     4,  Calls::Mixed,        Events::None,                 16000},
    {"f32-i2-48000-hostile-1024",          32, true,  2, false, 48000,  Signal::Hostile,   5,  Calls::Fixed1024,    Events::None,                 24000},
    {"f32-i2-8000-impulses-random",        32, true,  2, false, 8000,   Signal::Impulses,  6,  Calls::Random,       Events::None,                 16000},
    {"f32-i2-192000-nearlimit-upper",      32, true,  2, false, 192000, Signal::NearLimit, 7,  Calls::UpperBits,    Events::None,                 24000},
    {"f32-i2-22050-program-random",        32, true,  2, false, 22050,  Signal::Program,   8,  Calls::Random,       Events::None,                 16000},
    {"f32-i2-48000-program-fades",         32, true,  2, false, 48000,  Signal::Program,   9,  Calls::Mixed,        Events::FadeToBypassAndBack,  20000},
    {"f32-i2-48000-hostile-switches",      32, true,  2, true,  48000,  Signal::Hostile,   10, Calls::Random,       Events::HardSwitches,         20000},
    {"f32-i4-44100-program-resets",        32, true,  4, false, 44100,  Signal::Program,   11, Calls::Fixed64,      Events::ResetsAndFadeTimes,   20000},
    {"f32-i4-48000-hostile-inplace",       32, true,  4, true,  48000,  Signal::Hostile,   12, Calls::Mixed,        Events::SwitchDuringFade,     20000},
    {"f32-p-48000-program-1024",           32, false, 2, false, 48000,  Signal::Program,   13, Calls::Fixed1024,    Events::None,                 24000},
    {"f32-p-44100-hostile-random",         32, false, 2, false, 44100,  Signal::Hostile,   14, Calls::Random,       Events::None,                 16000},
    {"f32-p-96000-program-inplace-fades",  32, false, 2, true,  96000,  Signal::Program,   15, Calls::UpperBits,    Events::FadeToBypassAndBack,  20000},
    {"f32-p-0-program-mixed",              32, false, 2, false, 0,      Signal::Program,   16, Calls::Mixed,        Events::ResetsAndFadeTimes,   12000},
    {"f32-i2-1-nearlimit-single",          32, true,  2, false, 1,      Signal::NearLimit, 17, Calls::Single,       Events::None,                 8000},
    {"s16-i2-48000-program-1024",          16, true,  2, false, 48000,  Signal::Program,   21, Calls::Fixed1024,    Events::None,                 24000},
    {"s16-i2-44100-quiet-64",              16, true,  2, false, 44100,  Signal::Quiet,     22, Calls::Fixed64,      Events::None,                 16000},
    {"s16-i2-48000-nearlimit-random",      16, true,  2, false, 48000,  Signal::NearLimit, 23, Calls::Random,       Events::None,                 16000},
    {"s16-i2-8000-impulses-single",        16, true,  2, false, 8000,   Signal::Impulses,  24, Calls::Single,       Events::None,                 16000},
    {"s16-i2-48000-program-fades",         16, true,  2, true,  48000,  Signal::Program,   25, Calls::Mixed,        Events::FadeToBypassAndBack,  20000},
    {"s16-i4-48000-program-switches",      16, true,  4, false, 48000,  Signal::Program,   26, Calls::NoneThenMany, Events::HardSwitches,         16000},
    {"s16-p-44100-program-resets",         16, false, 2, false, 44100,  Signal::Program,   27, Calls::Random,       Events::ResetsAndFadeTimes,   20000},
    {"s16-p-96000-program-inplace",        16, false, 2, true,  96000,  Signal::Program,   28, Calls::UpperBits,    Events::SwitchDuringFade,     20000},
    {"s24-i2-48000-program-1024",          24, true,  2, false, 48000,  Signal::Program,   31, Calls::Fixed1024,    Events::None,                 24000},
    {"s24-i2-96000-program-64",            24, true,  2, false, 96000,  Signal::Program,   32, Calls::Fixed64,      Events::None,                 16000},
    {"s24-i2-44100-quiet-single",          24, true,  2, false, 44100,  Signal::Quiet,     33, Calls::Single,       Events::None,                 16000},
    {"s24-i2-48000-nearlimit-mixed",       24, true,  2, false, 48000,  Signal::NearLimit, 34, Calls::Mixed,        Events::None,                 16000},
    {"s24-i2-48000-program-fades",         24, true,  2, false, 48000,  Signal::Program,   35, Calls::Random,       Events::FadeToBypassAndBack,  20000},
    {"s24-i2-48000-program-inplace-rev",   24, true,  2, true,  48000,  Signal::Program,   36, Calls::Mixed,        Events::SwitchDuringFade,     20000},
    {"s24-i4-44100-impulses-resets",       24, true,  4, true,  44100,  Signal::Impulses,  37, Calls::Fixed64,      Events::ResetsAndFadeTimes,   16000},
    {"s24-p-48000-program-random",         24, false, 2, false, 48000,  Signal::Program,   38, Calls::Random,       Events::None,                 20000},
    {"s24-p-192000-program-switches",      24, false, 2, true,  192000, Signal::Program,   39, Calls::NoneThenMany, Events::HardSwitches,         16000},
    {"s24-p-0-program-upper",              24, false, 2, false, 0,      Signal::Program,   40, Calls::UpperBits,    Events::None,                 12000},
    // Infinities times a gain of exactly 0 (a fade's lowest point, the limiter's delay line after the gain has
    // reached 0) make NaNs whose bits the processors disagree on.
    {"f32-i2-48000-hostile-fade-bottom",   32, true,  2, false, 48000,  Signal::Hostile,   100, Calls::Fixed64,     Events::FadeToBypassAndBack,  40000},
    {"f32-i2-48000-hostile-delayed-inf",   32, true,  2, false, 48000,  Signal::Hostile,   102, Calls::Fixed64,     Events::ResetsAndFadeTimes,   40000},
};
// clang-format on

constexpr std::size_t kScenarioCount = sizeof(kScenarios) / sizeof(kScenarios[0]);

// ---- signals ----

// xorshift32: the same sequence on every platform.
struct Random {
    std::uint32_t state;
    std::uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // A 24-bit sample in [-2^23, 2^23).
    std::int32_t Sample24() { return static_cast<std::int32_t>(Next() >> 8) - 8388608; }
};

inline float FloatFromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// One value of the source signal: a 24-bit integer sample, the power of two that scales it for the float format
// (1 = full scale), or, for hostile passages, a float bit pattern used as it is.
struct Value {
    std::int32_t sample = 0;
    std::int32_t floatScale = 1;
    bool special = false;
    std::uint32_t bits = 0;
};

// Stereo source, one frame at a time, in passages of random kind and length.
class Source {
  public:
    Source(Signal signal, std::uint32_t seed) : signal_(signal), random_{seed * 2654435761u + 0x9E3779B9u}
    {
        for (int i = 0; i < 4; ++i)
            random_.Next();
    }

    void Next(Value* left, Value* right)
    {
        if (left_ == 0) NewPassage();
        --left_;
        ++position_;
        *left = One();
        *right = One();
    }

  private:
    void NewPassage()
    {
        left_ = 200 + random_.Next() % 2400;
        kind_ = random_.Next() % 8;
        shift_ = static_cast<int>(random_.Next() % 10);
        period_ = 2 + random_.Next() % 300;
        floatScale_ = 1 << (random_.Next() % 4);
        position_ = 0;
    }

    Value One()
    {
        Value v;
        switch (signal_) {
        case Signal::Program:
            switch (kind_) {
            case 0:
                break; // silence
            case 1:
                v.sample = random_.Sample24() / (1 << shift_);
                break;
            case 2:
                v.sample = ((position_ / period_) % 2 == 0 ? 8388607 : -8388608) / (1 << shift_);
                break;
            case 3:
                v.sample = position_ % period_ == 0 ? 8388607 : 0;
                break;
            default:
                v.sample = random_.Sample24();
                v.floatScale = floatScale_;
                break;
            }
            break;
        case Signal::Quiet:
            v.sample = random_.Sample24() / 32;
            break;
        case Signal::Impulses:
            v.sample = random_.Next() % 997 == 0 ? (random_.Next() & 1 ? 8388607 : -8388608) : 0;
            break;
        case Signal::NearLimit:
            // The input gain is 4 dB: full scale / 2 sits just under the threshold, 3/4 of it above.
            v.sample = kind_ % 2 == 0 ? random_.Sample24() / 2 : random_.Sample24() / 4 * 3;
            break;
        case Signal::Hostile: {
            static const std::uint32_t kPatterns[] = {
                0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x80000000u,
            };
            v.special = true;
            switch (kind_) {
            case 0:
            case 1:
                v.bits = kPatterns[random_.Next() % 7];
                break;
            case 2:
                v.bits = (random_.Next() & 0x807FFFFFu) | 1u;
                break; // subnormals
            case 3:
                v.bits = random_.Next() % 3 == 0 ? 0x7F800000u : 0x00000000u;
                break;
            default:
                v.special = false;
                v.sample = random_.Sample24();
                v.floatScale = floatScale_;
                break;
            }
            break;
        }
        }
        return v;
    }

    Signal signal_;
    Random random_;
    std::uint32_t left_ = 0;
    std::uint32_t kind_ = 0;
    int shift_ = 0;
    std::uint32_t period_ = 2;
    std::int32_t floatScale_ = 1;
    std::uint32_t position_ = 0;
};

// ---- host buffers ----

// A stream's buffers as the host holds them: one interleaved buffer, or two channel buffers.
struct Buffers {
    int sampleBytes = 4;
    int channelCount = 2;
    bool interleaved = true;
    std::size_t frames = 0;
    std::vector<std::uint8_t> data[2];

    Buffers(int bytes, int channels, bool interleaved_, std::size_t frameCount, std::uint8_t fill)
        : sampleBytes(bytes), channelCount(channels), interleaved(interleaved_), frames(frameCount)
    {
        if (interleaved) {
            data[0].assign(frames * channelCount * sampleBytes, fill);
        } else {
            data[0].assign(frames * sampleBytes, fill);
            data[1].assign(frames * sampleBytes, fill);
        }
    }

    std::uint8_t* Sample(std::size_t frame, int channel)
    {
        if (interleaved) return data[0].data() + (frame * channelCount + channel) * sampleBytes;
        return data[channel == 0 ? 0 : 1].data() + frame * sampleBytes;
    }
};

inline void StoreValue(std::uint8_t* p, int sampleBytes, const Value& v)
{
    if (sampleBytes == 4) {
        std::uint32_t bits;
        if (v.special) {
            bits = v.bits;
        } else {
            // Exact: |sample| < 2^24, and the scale factors are powers of two.
            const float x = static_cast<float>(v.sample) * (1.0f / 8388608.0f) * static_cast<float>(v.floatScale);
            std::memcpy(&bits, &x, 4);
        }
        std::memcpy(p, &bits, 4); // floats are in the machine's own byte order
        return;
    }
    // Integer samples are little-endian on every machine.
    const std::uint32_t u = static_cast<std::uint32_t>(sampleBytes == 2 ? v.sample / 256 : v.sample);
    p[0] = static_cast<std::uint8_t>(u & 0xFF);
    p[1] = static_cast<std::uint8_t>((u >> 8) & 0xFF);
    if (sampleBytes == 3) p[2] = static_cast<std::uint8_t>((u >> 16) & 0xFF);
}

inline int SampleBytes(const Scenario& s)
{
    return s.sampleBits == 16 ? 2 : s.sampleBits == 24 ? 3 : 4;
}
inline int ChannelCount(const Scenario& s)
{
    return s.interleaved ? s.channelCount : 2;
}

// The scenario's input; channels beyond the first two carry their own signal, which the effect must leave alone.
inline Buffers MakeInput(const Scenario& s)
{
    Buffers input(SampleBytes(s), ChannelCount(s), s.interleaved, s.frames, 0);
    Source source(s.signal, s.seed);
    Source extra(Signal::Program, s.seed + 1000);
    for (std::size_t i = 0; i < s.frames; ++i) {
        Value left, right;
        source.Next(&left, &right);
        StoreValue(input.Sample(i, 0), input.sampleBytes, left);
        StoreValue(input.Sample(i, 1), input.sampleBytes, right);
        for (int c = 2; c < input.channelCount; c += 2) {
            extra.Next(&left, &right);
            StoreValue(input.Sample(i, c), input.sampleBytes, left);
            if (c + 1 < input.channelCount) StoreValue(input.Sample(i, c + 1), input.sampleBytes, right);
        }
    }
    return input;
}

// ---- calls and events ----

inline std::vector<std::uint32_t> CallPattern(Calls calls, std::uint32_t seed)
{
    switch (calls) {
    case Calls::Fixed1024:
        return {1024};
    case Calls::Fixed64:
        return {64};
    case Calls::Single:
        return {65535};
    case Calls::Mixed:
        return {1, 7, 0, 300, 1023, 1025, 31, 4096};
    case Calls::UpperBits:
        return {65536u + 500, 131072u + 1, 0x7FFF0000u + 2000, 65536u * 3};
    case Calls::NoneThenMany:
        return {0, 1, 0, 0, 1, 0, 512, 0};
    case Calls::Random: {
        Random random{seed ^ 0xA5A5A5A5u};
        std::vector<std::uint32_t> counts;
        for (int i = 0; i < 97; ++i)
            counts.push_back(random.Next() % 2101);
        return counts;
    }
    }
    return {1024};
}

// A host call between Process calls, made at the first call boundary at or after `frame`.
struct Event {
    std::size_t frame;
    std::uint32_t id;
    std::int32_t value;
};

inline std::vector<Event> EventList(Events events)
{
    switch (events) {
    case Events::None:
        return {};
    case Events::FadeToBypassAndBack:
        return {{1000, PARAM_FADE_TIME_MS, 50},
                {3000, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
                {9000, PARAM_BYPASS, BYPASS_FADE},
                {15000, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE}};
    case Events::HardSwitches:
        return {{2000, PARAM_BYPASS, BYPASS_ON},
                {5000, PARAM_BYPASS, 0},
                {5100, PARAM_BYPASS, BYPASS_ON},
                {9000, PARAM_BYPASS, 0},
                {12000, PARAM_BYPASS, 0x7FFE0001}}; // flag bits other than the two are ignored
    case Events::ResetsAndFadeTimes:
        return {{1500, PARAM_RESET_LIMITER, 0},
                {2000, PARAM_FADE_TIME_MS, 0},
                {2100, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
                {4000, PARAM_FADE_TIME_MS, -20},
                {4100, PARAM_BYPASS, BYPASS_FADE},
                {6000, PARAM_FADE_TIME_MS, 7},
                {6100, PARAM_BYPASS, BYPASS_FADE},
                {8000, PARAM_RESET_LIMITER, 0},
                {9000, PARAM_FADE_TIME_MS, 251},
                {9100, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
                {10000, PARAM_RESET_LIMITER, 0}};
    case Events::SwitchDuringFade:
        return {{1000, PARAM_FADE_TIME_MS, 80},
                {2000, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
                {3000, PARAM_BYPASS, BYPASS_FADE}, // before the fade's bottom
                {7000, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
                {7300, PARAM_BYPASS, 0}, // at once, mid-fade
                {12000, PARAM_BYPASS, BYPASS_ON | BYPASS_FADE},
                {12200, PARAM_RESET_LIMITER, 0}};
    }
    return {};
}

// Runs a scenario through an effect with the entry points' shape: Processor provides
//   void Process(const void* in, void* out, std::uint32_t frameCount)   (frameCount as a host passes it)
//   void Set(std::uint32_t id, std::int32_t value)                       (PARAM_RESET_LIMITER included)
// and is already set up for the scenario's format. Returns the output buffers after the last call.
template <class Processor> Buffers RunScenario(const Scenario& s, Processor* effect)
{
    Buffers input = MakeInput(s);
    // Out of place, the output starts as a fill pattern the effect must leave alone outside the first two
    // channels; in place, it starts as the input.
    Buffers output = s.inPlace ? input : Buffers(input.sampleBytes, input.channelCount, s.interleaved, s.frames, 0xA5);
    Buffers& source = s.inPlace ? output : input;

    const std::vector<std::uint32_t> pattern = CallPattern(s.calls, s.seed);
    const std::vector<Event> events = EventList(s.events);
    std::size_t nextEvent = 0;
    std::size_t position = 0;
    std::size_t call = 0;
    while (position < s.frames) {
        while (nextEvent < events.size() && events[nextEvent].frame <= position) {
            effect->Set(events[nextEvent].id, events[nextEvent].value);
            ++nextEvent;
        }
        std::uint32_t count = pattern[call % pattern.size()];
        ++call;
        std::size_t frames = count & 0xFFFFu;
        if (frames > s.frames - position) {
            frames = s.frames - position;
            count = static_cast<std::uint32_t>(frames);
        }
        if (s.interleaved) {
            effect->Process(source.Sample(position, 0), output.Sample(position, 0), count);
        } else {
            void* in[2] = {source.Sample(position, 0), source.Sample(position, 1)};
            void* out[2] = {output.Sample(position, 0), output.Sample(position, 1)};
            effect->Process(in, out, count);
        }
        position += frames;
    }
    return output;
}

// ---- SHA-256 (FIPS 180-4) ----

class Sha256 {
  public:
    Sha256() { std::memcpy(h_, kInit, sizeof(h_)); }

    void Update(const std::uint8_t* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                Compress();
                used_ = 0;
            }
        }
        length_ += size;
    }

    std::string HexDigest()
    {
        const std::uint64_t bits = length_ * 8;
        const std::uint8_t one = 0x80, zero = 0;
        Update(&one, 1);
        while (used_ != 56)
            Update(&zero, 1);
        std::uint8_t tail[8];
        for (int i = 0; i < 8; ++i)
            tail[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        Update(tail, 8);
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (std::uint32_t word : h_)
            for (int shift = 28; shift >= 0; shift -= 4)
                hex += kHex[(word >> shift) & 0xF];
        return hex;
    }

  private:
    static std::uint32_t Rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void Compress()
    {
        static const std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 |
                   static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
                   static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    static constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint32_t h_[8];
    std::uint8_t block_[64] = {};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
};

// The digest of a run's output bytes: interleaved data, or the left buffer then the right one. Float samples are
// hashed as little-endian words, so a big-endian machine gives the same digest for the same values.
inline std::string OutputDigest(const Buffers& output)
{
    Sha256 sha;
    for (int b = 0; b < (output.interleaved ? 1 : 2); ++b) {
        const std::vector<std::uint8_t>& bytes = output.data[b];
        if (output.sampleBytes != 4) {
            sha.Update(bytes.data(), bytes.size());
            continue;
        }
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            std::uint32_t word;
            std::memcpy(&word, bytes.data() + i, 4);
            const std::uint8_t le[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
            sha.Update(le, 4);
        }
    }
    return sha.HexDigest();
}

struct Expected {
    const char* name;
    const char* sha256;
};

// The digest of the table itself ("name digest\n" per scenario, in order): one value to publish and compare.
inline std::string TableDigest(const Expected* table, std::size_t count)
{
    Sha256 sha;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string line = std::string(table[i].name) + " " + table[i].sha256 + "\n";
        sha.Update(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    }
    return sha.HexDigest();
}

} // namespace conformance

#endif
