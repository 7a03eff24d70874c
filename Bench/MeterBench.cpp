// The loudness meter of orvolimit (Source/Host/meter): a job's input and output, stereo at 48 kHz, as the four
// lanes of one meter, per variant, with and without the skipping of true-peak points that cannot rise.
// seconds_per_10_minutes is the CPU a 10-minute job's metering costs at the measured rate.
#include <benchmark/benchmark.h>

#include "meter/Meter.h"
#include "support/Signals.h"

#include <cmath>
#include <vector>

namespace {

constexpr int RATE = 48000;
constexpr std::int64_t FRAMES = 30 * RATE;
constexpr std::int64_t PIECE = 8192;
// The signal repeats every few pieces, so that it comes from the cache, as the job's blocks do.
constexpr std::int64_t SIGNAL_FRAMES = 5 * PIECE;

// Programme material, low-passed; the output is it driven 6 dB into a clip at -1 dBFS, as limited audio sits
// near its ceiling.
struct Job {
    std::vector<float> input;
    std::vector<float> output;
    Job() : input(Program(2 * SIGNAL_FRAMES, 7)), output(2 * SIGNAL_FRAMES)
    {
        float z[2] = {};
        for (std::size_t i = 0; i < input.size(); ++i) {
            float& zc = z[i % 2];
            zc += 0.3f * (0.5f * input[i] - zc);
            input[i] = zc;
            output[i] = std::fmax(-0.89f, std::fmin(2.0f * zc, 0.89f));
        }
    }
};

void MeterJob(benchmark::State& state)
{
    static const Job job;
    const auto isa = static_cast<orvo::meter::InstructionSet>(state.range(0));
    const bool skip = state.range(1) != 0;
    if (!orvo::meter::CanRun(isa)) {
        state.SkipWithError("this processor cannot run the variant");
        return;
    }
    for (auto _ : state) {
        orvo::meter::Meter meter(2, 2, RATE, isa, skip);
        for (std::int64_t at = 0; at < FRAMES; at += PIECE) {
            const std::int64_t n = std::min(PIECE, FRAMES - at);
            const std::int64_t from = 2 * (at % SIGNAL_FRAMES);
            meter.Add(0, job.input.data() + from, n);
            meter.Add(1, job.output.data() + from, n);
        }
        benchmark::DoNotOptimize(meter.Result(0));
        benchmark::DoNotOptimize(meter.Result(1));
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
    state.counters["seconds_per_10_minutes"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(FRAMES) / (600.0 * RATE),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(MeterJob)
    ->ArgNames({"isa", "skip"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
