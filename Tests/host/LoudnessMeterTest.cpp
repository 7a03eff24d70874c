// The threaded loudness meter measures true peak in stretches and loudness in parts on shared workers; its
// figures must be the unthreaded meter's bit for bit, its true peak that of one libebur128 state per channel fed
// the whole stream, and its loudness that of one libebur128 state but for the filter's restart at each part.
#include "Loudness.h"
#include "support/Signals.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Feeds the samples in pieces of the given size (the last one shorter) to a meter.
orvo::LoudnessFigures Measure(const std::vector<float>& samples, int channels, int rate, bool threaded,
                              std::int64_t piece)
{
    orvo::LoudnessMeter meter(channels, rate, threaded);
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
    for (std::int64_t at = 0; at < frames; at += piece)
        meter.Add(samples.data() + at * channels, std::min(piece, frames - at));
    return meter.Figures();
}

// A sine at a quarter of the rate with a phase that puts its peaks between samples: its true peak lies well
// above its sample peak, where the interpolator decides the figure.
std::vector<float> InterSamplePeaks(std::size_t frames, int channels)
{
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(0.9 * std::sin(M_PI / 2 * static_cast<double>(i) + M_PI / 4 + c));
    return samples;
}

TEST(LoudnessMeter, StretchedTruePeakEqualsOneStateBitForBit)
{
    struct Case {
        const char* name;
        std::vector<float> samples;
        int channels;
        int rate;
    };
    const std::vector<Case> cases = {
        {"program, stereo, 48 kHz", Program(2 * 200000, 31), 2, 48000},
        {"program, mono, 44.1 kHz", Program(150000, 32), 1, 44100},
        {"program, stereo, 96 kHz (2x oversampling)", Program(2 * 120000, 33), 2, 96000},
        {"program, stereo, 192 kHz (none)", Program(2 * 70000, 34), 2, 192000},
        {"full-scale noise, stereo", Noise(2 * 90000, 1.0f, 35), 2, 48000},
        {"inter-sample peaks, stereo", InterSamplePeaks(60000, 2), 2, 48000},
        {"shorter than one stretch", Program(2 * 3000, 36), 2, 48000},
    };
    for (const Case& c : cases) {
        for (const std::int64_t piece :
             {std::int64_t{8192}, std::int64_t{16384}, std::int64_t{1000}, std::int64_t{40000}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            const orvo::LoudnessFigures one = Measure(c.samples, c.channels, c.rate, false, piece);
            const orvo::LoudnessFigures stretched = Measure(c.samples, c.channels, c.rate, true, piece);
            EXPECT_GT(one.truePeak, 0.1);
            EXPECT_TRUE(SameBits(stretched.truePeak, one.truePeak)) << stretched.truePeak << " vs " << one.truePeak;
            EXPECT_TRUE(SameBits(stretched.samplePeak, one.samplePeak));
            EXPECT_TRUE(SameBits(stretched.integratedLufs, one.integratedLufs));
            EXPECT_TRUE(SameBits(stretched.rangeLu, one.rangeLu));
        }
    }
}

// Programme material swelling by 12 dB and back every 2.3 s: every block is above the gates and differs from its
// neighbours, so one 100 ms or 3 s block lost or counted twice at a part's start moves the figures.
std::vector<float> Swells(std::size_t frames, int rate, std::uint32_t seed)
{
    std::vector<float> samples = Program(2 * frames, seed);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const auto gain = static_cast<float>(0.25 + 0.75 * std::fabs(std::sin(M_PI * t / 2.3)));
        samples[2 * i] *= gain;
        samples[2 * i + 1] *= gain;
    }
    return samples;
}

// Programme material rising steadily from -18 dB to full level: the 3 s blocks' loudness spreads evenly over
// 18 dB, so the loudness range moves when one of them is lost at a part's start.
std::vector<float> Rise(std::size_t frames, std::uint32_t seed)
{
    std::vector<float> samples = Program(2 * frames, seed);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto gain = static_cast<float>(
            std::pow(10.0, (-18.0 + 18.0 * static_cast<double>(i) / static_cast<double>(frames)) / 20));
        samples[2 * i] *= gain;
        samples[2 * i + 1] *= gain;
    }
    return samples;
}

// A low bass tone under quiet noise: the K-weighting filter's memory reaches furthest back on it.
std::vector<float> Bass(std::size_t frames, int rate)
{
    std::vector<float> samples = Noise(2 * frames, 0.02f, 61);
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2 * M_PI * 41.0 * static_cast<double>(i) / rate;
        samples[2 * i] += static_cast<float>(0.7 * std::sin(phase));
        samples[2 * i + 1] += static_cast<float>(0.7 * std::sin(phase + 1.0));
    }
    return samples;
}

// The left channel of interleaved stereo.
std::vector<float> Left(const std::vector<float>& stereo)
{
    std::vector<float> mono(stereo.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = stereo[2 * i];
    return mono;
}

TEST(LoudnessMeter, PartsAgreeWithOneStateFedTheWholeStream)
{
    struct Case {
        const char* name;
        int rate;
        int channels;
        std::vector<float> samples;
    };
    const std::vector<Case> cases = {
        {"swells, 8 kHz, 3 parts", 8000, 2, Swells(8000 * 87, 8000, 71)},
        {"swells, 22.05 kHz, 3 parts", 22050, 2, Swells(22050 * 81 + 777, 22050, 72)},
        // 100 ms is 1103 frames here (rounded), and one channel is metered at full weight.
        {"swells, mono, 11.025 kHz, 3 parts", 11025, 1, Left(Swells(11025 * 87 + 333, 11025, 73))},
        {"bass, 16 kHz, 3 parts", 16000, 2, Bass(16000 * 85, 16000)},
        {"rise, 8 kHz, 4 parts", 8000, 2, Rise(8000 * 130, 74)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto channels = static_cast<unsigned>(c.channels);
        ebur128_state* one =
            ebur128_init(channels, static_cast<unsigned long>(c.rate),
                         EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM);
        ASSERT_NE(one, nullptr);
        if (channels == 1) ebur128_set_channel(one, 0, EBUR128_CENTER);
        ebur128_add_frames_float(one, c.samples.data(), c.samples.size() / channels);
        double integrated = 0.0;
        double range = 0.0;
        double peak = 0.0;
        ebur128_loudness_global(one, &integrated);
        ebur128_loudness_range(one, &range);
        for (unsigned ch = 0; ch < channels; ++ch) {
            double channelPeak = 0.0;
            ebur128_sample_peak(one, ch, &channelPeak);
            peak = std::fmax(peak, channelPeak);
        }
        ebur128_destroy(&one);
        const orvo::LoudnessFigures unthreaded = Measure(c.samples, c.channels, c.rate, false, 8192);
        const orvo::LoudnessFigures threaded = Measure(c.samples, c.channels, c.rate, true, 5000);
        EXPECT_NEAR(unthreaded.integratedLufs, integrated, 1e-3);
        EXPECT_NEAR(unthreaded.rangeLu, range, 1e-9);
        EXPECT_TRUE(SameBits(unthreaded.samplePeak, peak));
        EXPECT_TRUE(SameBits(threaded.integratedLufs, unthreaded.integratedLufs));
        EXPECT_TRUE(SameBits(threaded.rangeLu, unthreaded.rangeLu));
        EXPECT_TRUE(SameBits(threaded.samplePeak, unthreaded.samplePeak));
    }
}

// Several meters share the true-peak workers at once (a job's input and output, a batch's files); each keeps
// its own figures.
TEST(LoudnessMeter, MetersSharingTheWorkersKeepTheirOwnFigures)
{
    const std::vector<float> loud = Program(2 * 150000, 41);
    std::vector<float> quiet = loud;
    for (float& x : quiet)
        x *= 0.25f;
    const orvo::LoudnessFigures loudAlone = Measure(loud, 2, 48000, false, 8192);
    const orvo::LoudnessFigures quietAlone = Measure(quiet, 2, 44100, false, 8192);
    std::vector<orvo::LoudnessFigures> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            got[i] = i % 2 == 0 ? Measure(loud, 2, 48000, true, 8192) : Measure(quiet, 2, 44100, true, 8192);
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const orvo::LoudnessFigures& want = i % 2 == 0 ? loudAlone : quietAlone;
        EXPECT_TRUE(SameBits(got[i].truePeak, want.truePeak)) << i;
        EXPECT_TRUE(SameBits(got[i].integratedLufs, want.integratedLufs)) << i;
    }
}

// A child forked after the workers started (Python's multiprocessing does that) meters too, with the same figures,
// instead of waiting for workers it does not have.
TEST(LoudnessMeter, AForkedChildMetersWithWorkersOfItsOwn)
{
    const std::vector<float> samples = Program(2 * 100000, 51);
    const orvo::LoudnessFigures parent = Measure(samples, 2, 48000, true, 8192);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20); // a hang fails the test instead of stalling it
        const orvo::LoudnessFigures child = Measure(samples, 2, 48000, true, 8192);
        _exit(SameBits(child.truePeak, parent.truePeak) && SameBits(child.integratedLufs, parent.integratedLufs) ? 0
                                                                                                                 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

} // namespace
