// Throughput of the limiter: Process per format, layout and buffer size, the engine alone (and its plain
// variant), the bypassed and the crossfading paths, and the floor that no implementation can beat (two channels'
// release recursions).
#include <benchmark/benchmark.h>

#include "effect/LimiterEffect.h"
#include "limiter/LimiterEngine.h"
#include "support/HostBuffer.h"
#include "support/Signals.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Long enough that neither the branch predictor nor the caches can learn a repeating block.
constexpr std::size_t SIGNAL_FRAMES = 1u << 16;
constexpr std::uint32_t SAMPLE_RATE = 48000;

enum Signal { QUIET, HEAVY, NOISE, SUBNORMAL };
const char* const SIGNAL_NAMES[] = {"quiet", "heavy", "noise", "subnormal"};

// One channel of a signal at full scale 1.0, different per channel (seed).
std::vector<float> MakeChannel(Signal signal, std::uint32_t seed)
{
    switch (signal) {
    case QUIET: // about -26 dBFS: the gain computer never attacks
        return Noise(SIGNAL_FRAMES, 0.05f, seed);
    case HEAVY: { // a loud low tone under dense noise, clipped: the gain hovers at the threshold
        std::vector<float> out = Noise(SIGNAL_FRAMES, 0.5f, seed);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float x = 0.7f * static_cast<float>(std::sin(static_cast<double>(i) * 0.0127 + seed)) + out[i];
            out[i] = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
        }
        return out;
    }
    case NOISE:
        return Noise(SIGNAL_FRAMES, 1.0f, seed);
    case SUBNORMAL:
        return Subnormals(SIGNAL_FRAMES, seed);
    }
    return {};
}

// A stereo signal in one sample format and layout, with output space; At(offset) on each gives the pointer
// Process takes for a block starting offset frames in.
struct HostAudio {
    HostBuffer in;
    HostBuffer out;

    HostAudio(Signal signal, int bits, bool interleaved)
        : in(bits / 8, 2, interleaved, SIGNAL_FRAMES, 0), out(bits / 8, 2, interleaved, SIGNAL_FRAMES, 0)
    {
        in.Fill(MakeChannel(signal, 0x1234567u), MakeChannel(signal, 0x89ABCDEu));
    }

    void Point(std::size_t offset, const void** input, void** output)
    {
        *input = in.At(offset);
        *output = out.At(offset);
    }
};

void SetFrameCounters(benchmark::State& state, std::size_t framesPerIteration)
{
    const double frames = static_cast<double>(framesPerIteration);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
    // Seconds per stereo frame; the console shows it with an SI prefix ("7.8ns").
    state.counters["time/frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

enum Mode { LIMITING, BYPASSED, CROSSFADE };

// Process on one format/layout: args are bits (16, 24, 32), interleaved (0/1), frames per call, signal, mode.
void BM_Process(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const bool interleaved = state.range(1) != 0;
    const auto frames = static_cast<std::size_t>(state.range(2));
    const auto signal = static_cast<Signal>(state.range(3));
    const auto mode = static_cast<Mode>(state.range(4));

    HostAudio audio(signal, bits, interleaved);
    LimiterEffect* instance = InitEffect(static_cast<std::uint8_t>(bits), 2, interleaved ? 1 : 0, SAMPLE_RATE);
    const std::int32_t on = BYPASS_ON;
    if (mode == BYPASSED) SetParam(instance, PARAM_BYPASS, &on);
    // A ten-second faded switch to "limiting" (down, then up, limiting throughout), restarted whenever it ends,
    // so every frame goes through the ramp.
    const std::int32_t fadeMs = 10000;
    const std::int32_t fadeToLimiting = BYPASS_FADE;
    if (mode == CROSSFADE) SetParam(instance, PARAM_FADE_TIME_MS, &fadeMs);

    std::size_t offset = 0;
    for (auto _ : state) {
        if (mode == CROSSFADE && instance->fadeRate == 0.0f) SetParam(instance, PARAM_BYPASS, &fadeToLimiting);
        const void* input;
        void* output;
        audio.Point(offset, &input, &output);
        benchmark::DoNotOptimize(Process(input, output, instance, static_cast<std::uint32_t>(frames)));
        benchmark::ClobberMemory();
        offset += frames;
        if (offset + frames > SIGNAL_FRAMES) offset = 0;
    }
    SetFrameCounters(state, frames);
    state.SetLabel(SIGNAL_NAMES[signal]);
    Deallocate(instance);
}

// Runs block(inputs, outputs, frames) on successive float blocks of the signal, both channels.
template <typename Block> void RunFloatBlocks(benchmark::State& state, Block block)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto signal = static_cast<Signal>(state.range(1));
    std::vector<float> in[2] = {MakeChannel(signal, 0x1234567u), MakeChannel(signal, 0x89ABCDEu)};
    std::vector<float> out[2] = {std::vector<float>(SIGNAL_FRAMES), std::vector<float>(SIGNAL_FRAMES)};
    std::size_t offset = 0;
    for (auto _ : state) {
        float* inputs[2] = {in[0].data() + offset, in[1].data() + offset};
        float* outputs[2] = {out[0].data() + offset, out[1].data() + offset};
        block(inputs, outputs, frames);
        benchmark::ClobberMemory();
        offset += frames;
        if (offset + frames > SIGNAL_FRAMES) offset = 0;
    }
    SetFrameCounters(state, frames);
    state.SetLabel(SIGNAL_NAMES[signal]);
}

// The engine alone on scratch-scale float blocks: args are frames per call and signal.
void BM_Engine(benchmark::State& state)
{
    LimiterSettings settings;
    static LimiterEngine engine;
    ResetLimiter(&settings, static_cast<float>(SAMPLE_RATE), &engine);
    RunFloatBlocks(state, [](float* const* in, float* const* out, std::size_t frames) {
        ProcessStereoBlock(in, out, static_cast<std::int32_t>(frames), &engine);
    });
}

// The plain variant, channel after channel: what builds without SIMD variants run.
void BM_EnginePlain(benchmark::State& state)
{
    LimiterSettings settings;
    static LimiterEngine engine;
    ResetLimiter(&settings, static_cast<float>(SAMPLE_RATE), &engine);
    RunFloatBlocks(state, [](float* const* in, float* const* out, std::size_t frames) {
        ProcessStereoBlock_c(in, out, static_cast<std::int32_t>(frames), &engine);
    });
}

// Per channel and sample: the level, the release update of the gain and the smoothing filter, with the output
// multiply; both channels in one loop, no delay line, no conversion, no branch.
struct FloorChannel {
    float gain = 1.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
};

[[gnu::noinline]] void ReleaseRecursions(const ChannelLimiter& c, FloorChannel* ch, float* const* in, float* const* out,
                                         std::size_t frames)
{
    const float inputGain = c.inputGain;
    const float releaseCoeff = c.releaseCoeff;
    const float invCeiling = c.invCeiling;
    FloorChannel l = ch[0];
    FloorChannel r = ch[1];
    for (std::size_t i = 0; i < frames; ++i) {
        const float levelL = (std::fabs(in[0][i]) * l.gain) * inputGain;
        const float levelR = (std::fabs(in[1][i]) * r.gain) * inputGain;
        const float uL = 1.0f - l.gain;
        const float uR = 1.0f - r.gain;
        l.gain = 1.0f - (((1.0f - releaseCoeff) * uL) * (invCeiling * levelL) + uL * releaseCoeff);
        r.gain = 1.0f - (((1.0f - releaseCoeff) * uR) * (invCeiling * levelR) + uR * releaseCoeff);
        out[0][i] = in[0][i] * (l.y1 * SMOOTHING_B0);
        out[1][i] = in[1][i] * (r.y1 * SMOOTHING_B0);
        const float yL = (l.gain * inputGain - l.y1 * SMOOTHING_A1) - l.y2 * SMOOTHING_A2;
        const float yR = (r.gain * inputGain - r.y1 * SMOOTHING_A1) - r.y2 * SMOOTHING_A2;
        l.y2 = l.y1;
        l.y1 = yL;
        r.y2 = r.y1;
        r.y1 = yR;
    }
    ch[0] = l;
    ch[1] = r;
}

void BM_Floor(benchmark::State& state)
{
    LimiterSettings settings;
    static LimiterEngine engine;
    ResetLimiter(&settings, static_cast<float>(SAMPLE_RATE), &engine);
    FloorChannel channels[2];
    RunFloatBlocks(state, [&channels](float* const* in, float* const* out, std::size_t frames) {
        ReleaseRecursions(engine.channelLimiters[0], channels, in, out, frames);
    });
}

void ProcessCases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"bits", "interleaved", "frames", "signal", "mode"});
    for (int bits : {16, 24, 32})
        for (int interleaved : {1, 0})
            for (int frames : {32, 256, 1024})
                for (int signal : {QUIET, HEAVY, NOISE, SUBNORMAL}) {
                    // Integer formats have no subnormal samples.
                    if (signal == SUBNORMAL && bits != 32) continue;
                    b->Args({bits, interleaved, frames, signal, LIMITING});
                }
}

void ModeCases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"bits", "interleaved", "frames", "signal", "mode"});
    for (int mode : {BYPASSED, CROSSFADE})
        for (int bits : {16, 24, 32})
            for (int interleaved : {1, 0})
                b->Args({bits, interleaved, 1024, HEAVY, mode});
}

void EngineCases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"frames", "signal"});
    for (int frames : {32, 1024})
        for (int signal : {QUIET, HEAVY, NOISE, SUBNORMAL})
            b->Args({frames, signal});
}

void FloorCases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"frames", "signal"});
    // The recursion costs the same on every normal signal; subnormal samples show what they cost the hardware.
    b->Args({1024, QUIET});
    b->Args({1024, SUBNORMAL});
}

} // namespace

BENCHMARK(BM_Floor)->Apply(FloorCases);
BENCHMARK(BM_Engine)->Apply(EngineCases);
BENCHMARK(BM_EnginePlain)->ArgNames({"frames", "signal"})->Args({1024, QUIET})->Args({1024, HEAVY});
BENCHMARK(BM_Process)->Apply(ProcessCases);
BENCHMARK(BM_Process)->Name("BM_ProcessMode")->Apply(ModeCases);

BENCHMARK_MAIN();
