// The host's meters around meter/Meter.h: each sample type is read at its full scale, a job's input and output
// keep their own figures (those of one stream metered alone), and a rate the meter cannot take is refused as a
// host error.
#include "HostCore.h"
#include "Loudness.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

void ExpectSame(const orvo::LoudnessFigures& got, const orvo::LoudnessFigures& want)
{
    EXPECT_TRUE(got.measured);
    EXPECT_TRUE(SameBits(got.integratedLufs, want.integratedLufs))
        << got.integratedLufs << " vs " << want.integratedLufs;
    EXPECT_TRUE(SameBits(got.rangeLu, want.rangeLu));
    EXPECT_TRUE(SameBits(got.samplePeak, want.samplePeak));
    EXPECT_TRUE(SameBits(got.truePeak, want.truePeak));
}

// 16-bit and 24-bit integers measure as the floats they stand for (exact: a power-of-two scale).
TEST(LoudnessMeter, IntegerSamplesReadAtTheirFullScale)
{
    const std::vector<float> program = Program(2 * 48000 * 4, 41);
    std::vector<short> pcm16(program.size());
    std::vector<int> pcm24(program.size());
    std::vector<float> as16(program.size());
    std::vector<float> as24(program.size());
    for (std::size_t i = 0; i < program.size(); ++i) {
        const float x = std::fmax(-1.0f, std::fmin(program[i] * 0.5f, 0.99f));
        pcm16[i] = static_cast<short>(std::lrint(x * 32767.0f));
        pcm24[i] = static_cast<int>(std::lrint(x * 8388607.0f)) * 256;
        as16[i] = static_cast<float>(pcm16[i]) / 32768.0f;
        as24[i] = static_cast<float>(pcm24[i] / 256) / 8388608.0f;
    }
    const std::int64_t frames = static_cast<std::int64_t>(program.size()) / 2;
    orvo::JobLoudnessMeter integers(2, 48000);
    integers.AddInput(pcm16.data(), frames);
    integers.AddOutput(pcm24.data(), frames);
    orvo::JobLoudnessMeter floats(2, 48000);
    floats.AddInput(as16.data(), frames);
    floats.AddOutput(as24.data(), frames);
    ExpectSame(integers.Input(), floats.Input());
    ExpectSame(integers.Output(), floats.Output());
    EXPECT_GT(integers.Input().integratedLufs, -30.0);
}

// The output lags the input by the limiter's delay; each stream keeps its own figures.
TEST(LoudnessMeter, InputAndOutputKeepTheirOwnFigures)
{
    const std::vector<float> loud = Program(48000 * 3, 42);
    std::vector<float> quiet = loud;
    for (float& x : quiet)
        x *= 0.25f;
    const auto frames = static_cast<std::int64_t>(loud.size());
    orvo::JobLoudnessMeter job(1, 48000);
    for (std::int64_t at = 0; at < frames; at += 8192) {
        job.AddInput(loud.data() + at, std::min<std::int64_t>(8192, frames - at));
        const std::int64_t from = std::max<std::int64_t>(0, at - 131);
        job.AddOutput(quiet.data() + from, std::min<std::int64_t>(8192, frames - at) - (from - (at - 131)));
    }
    orvo::LoudnessMeter input(1, 48000);
    input.Add(loud.data(), frames);
    orvo::LoudnessMeter output(1, 48000);
    output.Add(quiet.data(), frames - 131);
    ExpectSame(job.Input(), input.Figures());
    ExpectSame(job.Output(), output.Figures());
    EXPECT_NEAR(job.Input().integratedLufs - job.Output().integratedLufs, 20.0 * std::log10(4.0), 0.01);
}

// Add takes both streams in turns: stereo blocks of a job's shape (the output 131 frames behind, the last block
// the output's alone, sizes no multiple of the turns) give each stream the figures it has metered alone.
TEST(LoudnessMeter, BothStreamsAddedInTurnsKeepTheirOwnFigures)
{
    const std::int64_t frames = 48000 * 3 + 77;
    const std::vector<float> loud = Program(2 * frames, 43);
    std::vector<float> quiet = loud;
    for (float& x : quiet)
        x *= 0.5f;
    orvo::JobLoudnessMeter job(2, 48000);
    std::int64_t inputAt = 0;
    std::int64_t outputAt = 0;
    for (const std::int64_t block : {std::int64_t{5000}, std::int64_t{8192}, std::int64_t{3}, frames}) {
        const std::int64_t in = std::min(block, frames - inputAt);
        const std::int64_t out = std::min(inputAt + in - 131, frames) - outputAt;
        job.Add(loud.data() + inputAt * 2, in, quiet.data() + outputAt * 2, std::max<std::int64_t>(0, out));
        inputAt += in;
        outputAt += std::max<std::int64_t>(0, out);
    }
    job.Add(loud.data() + inputAt * 2, 0, quiet.data() + outputAt * 2, frames - outputAt);
    orvo::LoudnessMeter input(2, 48000);
    input.Add(loud.data(), frames);
    orvo::LoudnessMeter output(2, 48000);
    output.Add(quiet.data(), frames);
    ExpectSame(job.Input(), input.Figures());
    ExpectSame(job.Output(), output.Figures());
}

TEST(LoudnessMeter, ARateTooLowIsAHostError)
{
    EXPECT_THROW(orvo::LoudnessMeter(2, 3999), orvo::HostError);
    EXPECT_THROW(orvo::JobLoudnessMeter(2, 3999), orvo::HostError);
    EXPECT_NO_THROW(orvo::LoudnessMeter(1, 4000));
    EXPECT_NO_THROW(orvo::JobLoudnessMeter(2, 4000));
}

} // namespace
