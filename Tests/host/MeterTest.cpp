// The loudness meter of Source/Host/meter: the EBU Tech 3341 and 3342 cases that apply to mono and stereo
// files, synthesised from their descriptions; libebur128 fed the whole stream as a reference on band-limited
// programme material; each variant against the plain kernels, bit for bit; and figures that depend on the
// samples alone (not on the pieces they come in, the other stream, or the skipping of true-peak points).
#include "meter/Meter.h"
#include "support/Signals.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvo::meter::Figures;
using orvo::meter::InstructionSet;
using orvo::meter::Meter;

bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0 || (std::isnan(a) && std::isnan(b));
}

void ExpectSameFigures(const Figures& got, const Figures& want)
{
    EXPECT_TRUE(SameBits(got.integratedLufs, want.integratedLufs))
        << got.integratedLufs << " vs " << want.integratedLufs;
    EXPECT_TRUE(SameBits(got.rangeLu, want.rangeLu)) << got.rangeLu << " vs " << want.rangeLu;
    EXPECT_TRUE(SameBits(got.samplePeak, want.samplePeak)) << got.samplePeak << " vs " << want.samplePeak;
    EXPECT_TRUE(SameBits(got.truePeak, want.truePeak)) << got.truePeak << " vs " << want.truePeak;
    EXPECT_TRUE(SameBits(got.maxMomentaryLufs, want.maxMomentaryLufs))
        << got.maxMomentaryLufs << " vs " << want.maxMomentaryLufs;
    EXPECT_TRUE(SameBits(got.maxShortTermLufs, want.maxShortTermLufs))
        << got.maxShortTermLufs << " vs " << want.maxShortTermLufs;
}

double Db(double linear)
{
    return 20.0 * std::log10(linear);
}

// One stream fed in pieces of the given size.
Figures Measure(const std::vector<float>& samples, int channels, int rate, std::int64_t piece = 1 << 30,
                InstructionSet isa = orvo::meter::BestInstructionSet(), bool skip = true)
{
    Meter meter(1, channels, rate, isa, skip);
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
    for (std::int64_t at = 0; at < frames; at += piece)
        meter.Add(0, samples.data() + at * channels, std::min(piece, frames - at));
    return meter.Result(0);
}

// A sine tone in every channel: stretches of (seconds, peak level in dBFS).
struct Stretch {
    double seconds;
    double dbfs;
};

// fadeSeconds: a raised-cosine fade in and out. A tone switched on at full level is a step, on which any
// interpolator rings (at 6 kHz, 67.5 degrees, BS.1770's reads 0.7 dB over the tone's peak on the first cycle).
std::vector<float> Tones(int rate, int channels, double hz, const std::vector<Stretch>& stretches,
                         double phaseDegrees = 0.0, double fadeSeconds = 0.0)
{
    std::vector<float> out;
    std::size_t n = 0;
    double total = 0.0;
    for (const Stretch& s : stretches)
        total += s.seconds;
    const auto fade = static_cast<double>(std::llround(fadeSeconds * rate));
    const auto last = static_cast<double>(std::llround(total * rate)) - 1.0;
    for (const Stretch& s : stretches) {
        const auto frames = static_cast<std::size_t>(std::llround(s.seconds * rate));
        const double amplitude = std::pow(10.0, s.dbfs / 20.0);
        for (std::size_t i = 0; i < frames; ++i, ++n) {
            const double edge = std::min(static_cast<double>(n), last - static_cast<double>(n));
            const double gain = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * edge / fade) : 1.0;
            const auto x = static_cast<float>(
                amplitude * gain *
                std::sin(2.0 * M_PI * hz * static_cast<double>(n) / rate + phaseDegrees * M_PI / 180.0));
            for (int c = 0; c < channels; ++c)
                out.push_back(x);
        }
    }
    return out;
}

// The tests' programme material, low-passed (two second-order sections at a fifth of the rate) so that its
// true peak is the waveform's, with a slow swell of the given depth so that the loudness range means something.
std::vector<float> BandLimited(std::size_t frames, int channels, int rate, double swellDb, std::uint32_t seed)
{
    std::vector<float> samples = Program(frames * static_cast<std::size_t>(channels), seed);
    const double t = std::tan(M_PI / 5.0);
    const double q = M_SQRT1_2;
    const double a0 = 1.0 + t / q + t * t;
    const double b0 = t * t / a0, b1 = 2.0 * b0, b2 = b0;
    const double a1 = 2.0 * (t * t - 1.0) / a0, a2 = (1.0 - t / q + t * t) / a0;
    for (int c = 0; c < channels; ++c) {
        double s[2][4] = {};
        for (std::size_t i = 0; i < frames; ++i) {
            float& x = samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            double v = 0.5 * x;
            for (auto& z : s) {
                const double y = b0 * v + b1 * z[0] + b2 * z[1] - a1 * z[2] - a2 * z[3];
                z[1] = z[0];
                z[0] = v;
                z[3] = z[2];
                z[2] = y;
                v = y;
            }
            const double seconds = static_cast<double>(i) / rate;
            const double gain = std::pow(10.0, -swellDb / 20.0 * (0.5 - 0.5 * std::cos(2.0 * M_PI * seconds / 17.0)));
            x = static_cast<float>(v * gain);
        }
    }
    return samples;
}

TEST(MeterFilters, KWeightingAt48kHzIsBs1770sTable)
{
    const orvo::meter::KWeighting k = orvo::meter::KWeightingFor(48000);
    EXPECT_NEAR(k.shelf.b0, 1.53512485958697, 1e-10);
    EXPECT_NEAR(k.shelf.b1, -2.69169618940638, 1e-10);
    EXPECT_NEAR(k.shelf.b2, 1.19839281085285, 1e-10);
    EXPECT_NEAR(k.shelf.a1, -1.69065929318241, 1e-10);
    EXPECT_NEAR(k.shelf.a2, 0.73248077421585, 1e-10);
    EXPECT_NEAR(k.highPass.a1, -1.99004745483398, 1e-10);
    EXPECT_NEAR(k.highPass.a2, 0.99007225036621, 1e-10);
}

TEST(MeterFilters, InterpolatorFollowsTheRate)
{
    EXPECT_EQ(orvo::meter::PeakFilterFor(44100).phases, 4);
    EXPECT_EQ(orvo::meter::PeakFilterFor(95999).phases, 4);
    EXPECT_EQ(orvo::meter::PeakFilterFor(96000).phases, 2);
    EXPECT_EQ(orvo::meter::PeakFilterFor(191999).phases, 2);
    EXPECT_EQ(orvo::meter::PeakFilterFor(192000).phases, 0);
    // The bound covers every phase's sum of magnitudes, and not by much (the skipping's use of it). At 4x the
    // phases are folded in pairs: phase q's tap k is (sum + diff) / 2, its tap 11 - k (sum - diff) / 2.
    const orvo::meter::PeakFilter f = orvo::meter::PeakFilterFor(48000);
    double largest = 0.0;
    for (const auto& fold : f.fold) {
        double sum = 0.0;
        for (int k = 0; k < orvo::meter::FOLDED_TAPS; ++k)
            sum += std::fabs(0.5 * (fold.sum[k] + fold.diff[k])) + std::fabs(0.5 * (fold.sum[k] - fold.diff[k]));
        EXPECT_GT(f.bound, sum);
        largest = std::fmax(largest, sum);
    }
    EXPECT_NEAR(largest, 2.0228271484375, 1e-12); // phases 1 and 2
    EXPECT_LT(f.bound, largest * 1.01);
    // 2x: phases 0 and 2 of the table, the centre taps 0.97216796875 and 0.77978515625.
    const orvo::meter::PeakFilter twice = orvo::meter::PeakFilterFor(96000);
    EXPECT_EQ(twice.taps[0][6], 0.97216796875f);
    EXPECT_EQ(twice.taps[1][5], 0.77978515625f);
    EXPECT_EQ(twice.bound, f.bound);
}

// Tech 3341 (v3, 2016) table 1, at 48 kHz, 1 kHz tones in both channels; and one channel at full weight, as
// a mono file is measured.
TEST(MeterEbu, Tech3341IntegratedLoudness)
{
    struct Case {
        const char* name;
        int channels;
        std::vector<Stretch> stretches;
        double lufs;
    };
    const std::vector<Case> cases = {
        {"case 1: -23 dBFS, 20 s", 2, {{20, -23}}, -23.0},
        {"case 2: -33 dBFS, 20 s", 2, {{20, -33}}, -33.0},
        {"case 3: -36, -23, -36 dBFS", 2, {{10, -36}, {60, -23}, {10, -36}}, -23.0},
        {"case 4: -72, -36, -23, -36, -72 dBFS", 2, {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0},
        {"case 5: -26, -20, -26 dBFS", 2, {{20, -26}, {20.1, -20}, {20, -26}}, -23.0},
        {"mono: -20 dBFS, 20 s", 1, {{20, -20}}, -23.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Figures f = Measure(Tones(48000, c.channels, 1000.0, c.stretches), c.channels, 48000, 4096);
        EXPECT_NEAR(f.integratedLufs, c.lufs, 0.1);
    }
}

// One stream fed 10 ms at a time (the readings' step): the readings after each piece, as a live meter shows them.
std::vector<orvo::meter::Readings> Live(const std::vector<float>& samples, int channels, int rate)
{
    Meter meter(1, channels, rate);
    const std::int64_t piece = rate / 100;
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
    std::vector<orvo::meter::Readings> readings;
    for (std::int64_t at = 0; at + piece <= frames; at += piece) {
        meter.Add(0, samples.data() + at * channels, piece);
        readings.push_back(meter.Now(0));
    }
    return readings;
}

std::vector<Stretch> Repeat(const std::vector<Stretch>& stretches, int times)
{
    std::vector<Stretch> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), stretches.begin(), stretches.end());
    return out;
}

// The live cases' 20 segments: i * delay of silence, a tone at -38 + i dBFS, silence to twice its length.
std::vector<Stretch> Rising(double delay, double seconds)
{
    std::vector<Stretch> all;
    for (int i = 0; i < 20; ++i)
        all.insert(all.end(), {{i * delay, -HUGE_VAL}, {seconds, -38.0 + i}, {seconds - i * delay, -HUGE_VAL}});
    return all;
}

// Tech 3341 (2023) table 1 cases 9 to 14, the momentary (M) and short-term (S) readings of 1 kHz tones, within
// 0.1 LU: a reading that holds once its window is full (9, 12), the largest of each of 20 files measured alone
// (10, 13: file-based meters), and of each of 20 segments of one stream read live (11, 14). In both channels,
// and in one at 3 dB more (a mono file's channel at full weight reads 3.01 dB under the same tone in two).
TEST(MeterEbu, Tech3341MomentaryAndShortTerm)
{
    enum class Kind { Holds, EachFile, EachSegment };
    struct Case {
        const char* name;
        Kind kind;
        bool shortTerm; // S, else M
        double seconds; // Holds: from when; EachSegment: a segment's length
        std::vector<Stretch> (*signal)(int i);
    };
    constexpr double SILENT = -HUGE_VAL;
    const std::vector<Case> cases = {
        {"case 9: (1.34 s at -20, 1.66 s at -30 dBFS) 5 times, S holds -23 after 3 s", Kind::Holds, true, 3.0,
         [](int) {
             return Repeat({{1.34, -20}, {1.66, -30}}, 5);
         }},
        {"case 10: i * 0.15 s of silence, 3 s at -23 dBFS, 1 s of silence; max S -23", Kind::EachFile, true, 0.0,
         [](int i) {
             return std::vector<Stretch>{{i * 0.15, SILENT}, {3, -23}, {1, SILENT}};
         }},
        {"case 11: i * 0.15 s of silence, 3 s at -38 + i dBFS, 3 - i * 0.15 s of silence; max S -38 + i",
         Kind::EachSegment, true, 6.0, [](int) { return Rising(0.15, 3); }},
        {"case 12: (0.18 s at -20, 0.22 s at -30 dBFS) 25 times, M holds -23 after 1 s", Kind::Holds, false, 1.0,
         [](int) {
             return Repeat({{0.18, -20}, {0.22, -30}}, 25);
         }},
        {"case 13: i * 20 ms of silence, 400 ms at -23 dBFS, 1 s of silence; max M -23", Kind::EachFile, false, 0.0,
         [](int i) {
             return std::vector<Stretch>{{i * 0.02, SILENT}, {0.4, -23}, {1, SILENT}};
         }},
        {"case 14: i * 20 ms of silence, 400 ms at -38 + i dBFS, 400 - i * 20 ms of silence; max M -38 + i",
         Kind::EachSegment, false, 0.8, [](int) { return Rising(0.02, 0.4); }},
    };
    const int rate = 48000;
    const auto reading = [](const Case& c, const orvo::meter::Readings& r) {
        return c.shortTerm ? r.shortTermLufs : r.momentaryLufs;
    };
    for (const Case& c : cases) {
        for (const int channels : {2, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channels");
            const auto tones = [&](int i) {
                std::vector<Stretch> stretches = c.signal(i);
                for (Stretch& s : stretches)
                    s.dbfs += channels == 1 ? 3.0 : 0.0;
                return Tones(rate, channels, 1000.0, stretches);
            };
            if (c.kind == Kind::EachFile) {
                for (int i = 0; i < 20; ++i) {
                    const Figures f = Measure(tones(i), channels, rate, 4096);
                    EXPECT_NEAR(c.shortTerm ? f.maxShortTermLufs : f.maxMomentaryLufs, -23.0, 0.1) << "file " << i;
                }
                continue;
            }
            const std::vector<orvo::meter::Readings> readings = Live(tones(0), channels, rate);
            if (c.kind == Kind::Holds) {
                const auto from = static_cast<std::size_t>(std::llround(c.seconds * 100.0)) - 1;
                ASSERT_GT(readings.size(), from + 100);
                for (std::size_t j = from; j < readings.size(); ++j)
                    ASSERT_NEAR(reading(c, readings[j]), -23.0, 0.1) << "at " << (j + 1) * 10 << " ms";
                continue;
            }
            // The window that ends at a segment's last step still belongs to it.
            const auto perSegment = static_cast<std::size_t>(std::llround(c.seconds * 100.0));
            ASSERT_EQ(readings.size(), 20 * perSegment);
            for (std::size_t i = 0; i < 20; ++i) {
                double loudest = -HUGE_VAL;
                for (std::size_t j = i * perSegment; j < (i + 1) * perSegment; ++j)
                    loudest = std::fmax(loudest, reading(c, readings[j]));
                EXPECT_NEAR(loudest, -38.0 + static_cast<double>(i), 0.1) << "segment " << i;
            }
        }
    }
}

// Tech 3342 (v3, 2016): the loudness range of stepped 1 kHz tones, within 1 LU.
TEST(MeterEbu, Tech3342LoudnessRange)
{
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        double lu;
    };
    const std::vector<Case> cases = {
        {"case 1: -20, -30 dBFS", {{20, -20}, {20, -30}}, 10.0},
        {"case 2: -20, -15 dBFS", {{20, -20}, {20, -15}}, 5.0},
        {"case 3: -40, -20 dBFS", {{20, -40}, {20, -20}}, 20.0},
        {"case 4: -50, -35, -20, -35, -50 dBFS", {{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Figures f = Measure(Tones(48000, 2, 1000.0, c.stretches), 2, 48000, 4096);
        EXPECT_NEAR(f.rangeLu, c.lu, 1.0);
    }
}

// Tech 3341 cases 20 to 23: an fs/6 tone at 0.5 holding one period of fs/4 at 1.0, made at 4 fs, low-passed and
// taken every fourth sample from `offset`. The table leaves the low-pass open: here a Blackman-windowed sinc of
// 385 taps cut at 21 kHz (flat to 0.0001 dB at 12 kHz, its delay 192 samples a multiple of 4), which leaves the
// period's peak at -0.15 dB; the tones spliced at rising zero crossings (continuous in phase), 10 ms
// raised-cosine fades, 0.25 s in all.
std::vector<float> SplicedPeriod(int rate, int offset)
{
    const int fast = 4 * rate;
    const int frames = fast / 4;
    const int periodAt = 24 * (frames / 48); // a multiple of 4 and of the fs/6 period (24 samples)
    const int fade = fast / 100;
    std::vector<double> x(static_cast<std::size_t>(frames));
    for (int n = 0; n < frames; ++n) {
        double v = 0.0;
        if (n < periodAt || n >= periodAt + 16) {
            const int from = n < periodAt ? n : n - 16; // the fs/6 tone goes on where it was left
            v = 0.5 * std::sin(2.0 * M_PI * from / 24.0);
        } else {
            v = std::sin(2.0 * M_PI * (n - periodAt) / 16.0);
        }
        const int edge = std::min(n, frames - 1 - n);
        if (edge < fade) v *= 0.5 - 0.5 * std::cos(M_PI * edge / fade);
        x[static_cast<std::size_t>(n)] = v;
    }
    constexpr int TAPS = 385;
    const double cut = 21000.0 / fast;
    std::vector<double> h(TAPS);
    for (int k = 0; k < TAPS; ++k) {
        const double m = k - (TAPS - 1) / 2.0;
        const double sinc = m == 0.0 ? 2.0 * cut : std::sin(2.0 * M_PI * cut * m) / (M_PI * m);
        const double w =
            0.42 - 0.5 * std::cos(2.0 * M_PI * k / (TAPS - 1)) + 0.08 * std::cos(4.0 * M_PI * k / (TAPS - 1));
        h[static_cast<std::size_t>(k)] = sinc * w;
    }
    std::vector<float> out;
    for (int n = offset; n < frames; n += 4) {
        double y = 0.0;
        for (int k = 0; k < TAPS; ++k) {
            const int at = n + (TAPS - 1) / 2 - k;
            if (at >= 0 && at < frames) y += h[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(at)];
        }
        out.push_back(static_cast<float>(y));
        out.push_back(static_cast<float>(y));
    }
    return out;
}

// Tech 3341 cases 15 to 23: tones whose peaks fall between samples (or on them), within +0.2 / -0.4 dB.
TEST(MeterEbu, Tech3341TruePeak)
{
    struct Case {
        const char* name;
        double hz;
        double phaseDegrees;
        double dbtp; // the waveform's peak
    };
    const std::vector<Case> cases = {
        {"case 15: fs/4 at 0 degrees", 12000.0, 0.0, -6.0},
        {"case 16: fs/4 at 45 degrees", 12000.0, 45.0, -6.0},
        {"case 17: fs/6 at 60 degrees", 8000.0, 60.0, -6.0},
        {"case 18: fs/8 at 67.5 degrees", 6000.0, 67.5, -6.0},
        {"case 19: fs/4 at 45 degrees, samples at full scale", 12000.0, 45.0, 20.0 * std::log10(M_SQRT2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Figures f = Measure(Tones(48000, 2, c.hz, {{2.0, c.dbtp}}, c.phaseDegrees, 0.02), 2, 48000, 4096);
        EXPECT_LE(Db(f.truePeak), c.dbtp + 0.2);
        EXPECT_GE(Db(f.truePeak), c.dbtp - 0.4);
    }
    for (int offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE(testing::Message() << "case " << 20 + offset << ": one period of fs/4 in fs/6, offset " << offset);
        const Figures f = Measure(SplicedPeriod(48000, offset), 2, 48000, 4096);
        EXPECT_LE(Db(f.truePeak), 0.2);
        EXPECT_GE(Db(f.truePeak), -0.4);
    }
}

struct Reference {
    double integrated = 0.0;
    double range = 0.0;
    double truePeak = 0.0;
};

Reference Libebur128(const std::vector<float>& samples, int channels, int rate)
{
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) throw std::runtime_error("libebur128 refused the stream");
    if (channels == 1) ebur128_set_channel(st, 0, EBUR128_CENTER);
    ebur128_add_frames_float(st, samples.data(), samples.size() / static_cast<std::size_t>(channels));
    Reference r;
    ebur128_loudness_global(st, &r.integrated);
    ebur128_loudness_range(st, &r.range);
    for (int c = 0; c < channels; ++c) {
        double peak = 0.0;
        ebur128_true_peak(st, static_cast<unsigned>(c), &peak);
        r.truePeak = std::fmax(r.truePeak, peak);
    }
    ebur128_destroy(&st);
    return r;
}

TEST(MeterAgainstLibebur128, BandLimitedProgramme)
{
    struct Case {
        int rate;
        int channels;
        double swellDb;
    };
    for (const Case& c : {Case{48000, 2, 12.0}, Case{44100, 2, 20.0}, Case{48000, 1, 8.0}, Case{44100, 1, 15.0}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, swells of " << c.swellDb
                                        << " dB");
        const std::vector<float> samples =
            BandLimited(static_cast<std::size_t>(c.rate) * 40, c.channels, c.rate, c.swellDb, 91);
        const Reference want = Libebur128(samples, c.channels, c.rate);
        const Figures got = Measure(samples, c.channels, c.rate, 8192);
        EXPECT_NEAR(got.integratedLufs, want.integrated, 0.05);
        EXPECT_NEAR(got.rangeLu, want.range, 0.2);
        EXPECT_GT(got.rangeLu, c.swellDb / 3);
        EXPECT_NEAR(Db(got.truePeak), Db(want.truePeak), 0.3);
    }
}

// Signals for the bit comparisons: programme material at each oversampling, a rise (the true peak keeps
// growing, so few groups are skipped), hostile floats, silence.
struct Signal {
    const char* name;
    int rate;
    int channels;
    std::vector<float> samples;
};

std::vector<float> Rise(std::size_t frames, int channels, std::uint32_t seed)
{
    std::vector<float> samples = Program(frames * static_cast<std::size_t>(channels), seed);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] *= static_cast<float>(i) / static_cast<float>(samples.size());
    return samples;
}

std::vector<Signal> BitSignals()
{
    return {
        {"programme, stereo, 48 kHz", 48000, 2, BandLimited(48000 * 5, 2, 48000, 10.0, 11)},
        {"programme, mono, 44.1 kHz", 44100, 1, BandLimited(44100 * 5, 1, 44100, 10.0, 12)},
        {"noise, stereo, 96 kHz (2x)", 96000, 2, Noise(2 * 96000 * 2, 0.9f, 13)},
        {"noise, stereo, 192 kHz (none)", 192000, 2, Noise(2 * 192000, 0.9f, 14)},
        {"rise, stereo, 48 kHz", 48000, 2, Rise(48000 * 3, 2, 15)},
        {"hostile floats, stereo, 8 kHz", 8000, 2, Hostile(2 * 8000 * 4, 16)},
        {"subnormals, mono, 48 kHz", 48000, 1, Subnormals(48000 * 2, 17)},
        {"silence, stereo, 48 kHz", 48000, 2, std::vector<float>(2 * 48000 * 5)},
    };
}

TEST(MeterVariants, EveryVariantGivesThePlainFigures)
{
    for (const InstructionSet isa : {InstructionSet::Sse2, InstructionSet::Avx2, InstructionSet::Avx512}) {
        if (!orvo::meter::CanRun(isa)) continue;
        for (const Signal& s : BitSignals()) {
            SCOPED_TRACE(testing::Message() << s.name << ", instruction set " << static_cast<int>(isa));
            ExpectSameFigures(Measure(s.samples, s.channels, s.rate, 5000, isa),
                              Measure(s.samples, s.channels, s.rate, 5000, InstructionSet::Plain));
        }
    }
}

// The kernels by name on the same lanes, for lengths around the groups' and registers' edges: every state bit.
TEST(MeterVariants, KernelsGiveThePlainStateBitForBit)
{
    struct Variant {
        const char* name;
        InstructionSet isa;
        orvo::meter::WeighFn weigh;
        orvo::meter::PeakFn peak;
        orvo::meter::MeasureFn measure; // both in one pass
    };
    const std::vector<Variant> variants = {
#if ORVO_METER_SSE2
        {"sse2", InstructionSet::Sse2, orvo::meter::Weigh_sse2, orvo::meter::Peak_sse2,
         orvo::meter::WeighThenPeak<orvo::meter::Weigh_sse2, orvo::meter::Peak_sse2>},
#endif
#if ORVO_METER_AVX2
        {"avx2", InstructionSet::Avx2, orvo::meter::Weigh_avx2, orvo::meter::Peak_avx2, orvo::meter::Measure_avx2},
#endif
#if ORVO_METER_AVX512
        {"avx512", InstructionSet::Avx512, orvo::meter::Weigh_avx2, orvo::meter::Peak_avx512,
         orvo::meter::Measure_avx512},
#endif
    };
    // Loud noise; and bursts: the noise down 40 dB but for single loud frames and loud stretches of a few dozen,
    // so that groups are skipped, some right after a loud frame that only the window before them holds.
    std::vector<float> bursts = Noise(orvo::meter::LANES * 10000, 1.2f, 22);
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        const std::size_t frame = i / orvo::meter::LANES;
        const bool loud = frame % 300 < 40 || frame % 97 == 0 || frame % 131 == 5;
        if (!loud) bursts[i] *= 0.01f;
    }
    const std::vector<std::pair<const char*, std::vector<float>>> signals = {
        {"noise", Noise(orvo::meter::LANES * 10000, 1.2f, 21)}, {"bursts", bursts}};
    for (const Variant& v : variants) {
        if (!orvo::meter::CanRun(v.isa)) continue;
        for (const auto& [signal, lanes] : signals)
            for (const int rate : {44100, 96000, 192000}) {
                const float* x = lanes.data() + orvo::meter::PEAK_HISTORY * orvo::meter::LANES;
                const orvo::meter::KWeighting k = orvo::meter::KWeightingFor(rate);
                const orvo::meter::PeakFilter f = orvo::meter::PeakFilterFor(rate);
                for (const std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 15u, 16u, 17u, 33u, 4800u}) {
                    SCOPED_TRACE(testing::Message()
                                 << v.name << ", " << signal << ", " << rate << " Hz, " << n << " frames");
                    orvo::meter::WeightingState plainWeights, weights;
                    orvo::meter::Weigh_c(x, n, k, plainWeights);
                    v.weigh(x, n, k, weights);
                    orvo::meter::Weigh_c(x + n * 4, 7, k, plainWeights); // from a state that is not zero
                    v.weigh(x + n * 4, 7, k, weights);
                    EXPECT_EQ(std::memcmp(&weights, &plainWeights, sizeof(weights)), 0);
                    for (const bool skip : {false, true}) {
                        orvo::meter::PeakState plainPeaks, peaks;
                        plainPeaks.over[1] = peaks.over[1] = 0.5f; // one lane has a peak to skip under
                        orvo::meter::Peak_c(x, n, f, plainPeaks, skip);
                        v.peak(x, n, f, peaks, skip);
                        EXPECT_EQ(std::memcmp(&peaks, &plainPeaks, sizeof(peaks)), 0) << "skip " << skip;
                        // In one pass, from the weighting's state after the first call.
                        orvo::meter::WeightingState bothWeights = weights, plainBothWeights = weights;
                        orvo::meter::PeakState bothPeaks = plainPeaks, plainBothPeaks = plainPeaks;
                        v.measure(x + n * 4, n, k, bothWeights, f, bothPeaks, skip);
                        orvo::meter::Weigh_c(x + n * 4, n, k, plainBothWeights);
                        orvo::meter::Peak_c(x + n * 4, n, f, plainBothPeaks, skip);
                        EXPECT_EQ(std::memcmp(&bothWeights, &plainBothWeights, sizeof(bothWeights)), 0)
                            << "skip " << skip;
                        EXPECT_EQ(std::memcmp(&bothPeaks, &plainBothPeaks, sizeof(bothPeaks)), 0) << "skip " << skip;
                    }
                }
            }
    }
}

// A short loud burst (+1, +1, -1, -1, its points well over 1) in the last frames before a silent group: only the
// frames before the group show that its points must be computed, in the history before a call and in the group
// before. Every variant, skipping or not, reaches the same figure.
TEST(MeterPeaks, SkippingLooksAtTheFramesBeforeAGroup)
{
    using orvo::meter::LANES;
    using orvo::meter::PEAK_GROUP;
    using orvo::meter::PEAK_HISTORY;
    const std::vector<std::pair<InstructionSet, orvo::meter::PeakFn>> variants = {
        {InstructionSet::Plain, orvo::meter::Peak_c},
#if ORVO_METER_SSE2
        {InstructionSet::Sse2, orvo::meter::Peak_sse2},
#endif
#if ORVO_METER_AVX2
        {InstructionSet::Avx2, orvo::meter::Peak_avx2},
#endif
#if ORVO_METER_AVX512
        {InstructionSet::Avx512, orvo::meter::Peak_avx512},
#endif
    };
    const orvo::meter::PeakFilter f = orvo::meter::PeakFilterFor(48000);
    for (const int burstEnd : {0, PEAK_GROUP}) { // the frame after the burst: the first of a call, of its 2nd group
        std::vector<float> lanes(static_cast<std::size_t>((PEAK_HISTORY + 3 * PEAK_GROUP) * LANES));
        const float* x = lanes.data() + PEAK_HISTORY * LANES;
        for (int i = 0; i < 4; ++i)
            for (int lane = 0; lane < LANES; ++lane)
                lanes[static_cast<std::size_t>((PEAK_HISTORY + burstEnd - 4 + i) * LANES + lane)] =
                    i < 2 ? 1.0f : -1.0f;
        for (const auto& [isa, peak] : variants) {
            if (!orvo::meter::CanRun(isa)) continue;
            SCOPED_TRACE(testing::Message()
                         << "instruction set " << static_cast<int>(isa) << ", burst ending at " << burstEnd);
            orvo::meter::PeakState every, skipped;
            peak(x, 2 * PEAK_GROUP, f, every, false);
            peak(x, 2 * PEAK_GROUP, f, skipped, true);
            for (int lane = 0; lane < LANES; ++lane) {
                EXPECT_GT(every.over[lane], 1.1f);
                EXPECT_EQ(std::fmax(skipped.sample[lane], skipped.over[lane]), every.over[lane]);
            }
        }
    }
}

TEST(MeterPeaks, SkippingGroupsLeavesTheTruePeakBitForBit)
{
    std::vector<Signal> signals = BitSignals();
    signals.push_back({"fs/4 at 45 degrees", 48000, 2, Tones(48000, 2, 12000.0, {{1.0, -1.0}}, 45.0)});
    signals.push_back({"quiet then loud", 44100, 2, Tones(44100, 2, 9000.0, {{2.0, -40.0}, {2.0, -3.0}}, 30.0)});
    for (const InstructionSet isa : {InstructionSet::Plain, orvo::meter::BestInstructionSet()}) {
        for (const Signal& s : signals) {
            SCOPED_TRACE(testing::Message() << s.name << ", instruction set " << static_cast<int>(isa));
            const Figures every = Measure(s.samples, s.channels, s.rate, 4096, isa, false);
            const Figures skipped = Measure(s.samples, s.channels, s.rate, 4096, isa, true);
            EXPECT_TRUE(SameBits(skipped.truePeak, every.truePeak)) << skipped.truePeak << " vs " << every.truePeak;
        }
    }
}

TEST(MeterPieces, FiguresDoNotDependOnPieceSizes)
{
    for (const Signal& s : BitSignals()) {
        const Figures whole = Measure(s.samples, s.channels, s.rate);
        for (const std::int64_t piece : {1, 7, 4096, 100000}) {
            SCOPED_TRACE(testing::Message() << s.name << ", pieces of " << piece);
            ExpectSameFigures(Measure(s.samples, s.channels, s.rate, piece), whole);
        }
    }
}

// Two streams share the lanes: each has the figures it has alone, however the two are fed against each other
// (the second ahead or behind, one longer than the other).
TEST(MeterPieces, TwoStreamsHaveTheFiguresEachHasAlone)
{
    struct Case {
        const char* name;
        int channels;
        std::int64_t firstPiece;
        std::int64_t secondPiece;
        std::int64_t secondExtra; // frames the second stream has beyond the first's length
    };
    const int rate = 48000;
    for (const Case& c : {Case{"stereo, in step", 2, 8192, 8192, 0}, Case{"stereo, the second behind", 2, 4096, 7, 131},
                          Case{"stereo, the second far ahead", 2, 1000, 50000, -20000},
                          Case{"mono, the second behind", 1, 8192, 3000, 5000}}) {
        SCOPED_TRACE(c.name);
        const auto frames = static_cast<std::int64_t>(rate) * 6;
        const std::vector<float> first = BandLimited(static_cast<std::size_t>(frames), c.channels, rate, 10.0, 31);
        std::vector<float> second =
            BandLimited(static_cast<std::size_t>(frames + c.secondExtra), c.channels, rate, 4.0, 32);
        Meter meter(2, c.channels, rate);
        std::int64_t at[2] = {0, 0};
        const std::int64_t lengths[2] = {frames, frames + c.secondExtra};
        const std::int64_t pieces[2] = {c.firstPiece, c.secondPiece};
        const std::vector<float>* streams[2] = {&first, &second};
        while (at[0] < lengths[0] || at[1] < lengths[1])
            for (int s = 0; s < 2; ++s) {
                const std::int64_t n = std::min(pieces[s], lengths[s] - at[s]);
                meter.Add(s, streams[s]->data() + at[s] * c.channels, n);
                at[s] += n;
            }
        ExpectSameFigures(meter.Result(0), Measure(first, c.channels, rate));
        ExpectSameFigures(meter.Result(1), Measure(second, c.channels, rate));
    }
}

TEST(MeterEdges, SilenceAndShortStreams)
{
    const Figures silent = Measure(std::vector<float>(2 * 48000 * 4), 2, 48000);
    EXPECT_EQ(silent.integratedLufs, -HUGE_VAL);
    EXPECT_EQ(silent.rangeLu, 0.0);
    EXPECT_EQ(silent.truePeak, 0.0);
    // One 400 ms block is the least that has a loudness.
    const Figures shorter = Measure(Tones(48000, 2, 1000.0, {{0.399, -23}}), 2, 48000);
    EXPECT_EQ(shorter.integratedLufs, -HUGE_VAL);
    EXPECT_GT(shorter.samplePeak, 0.07);
    const Figures block = Measure(Tones(48000, 2, 1000.0, {{0.4, -23}}), 2, 48000);
    EXPECT_NEAR(block.integratedLufs, -23.0, 0.1);
    // Below the absolute gate.
    EXPECT_EQ(Measure(Tones(48000, 2, 1000.0, {{5, -75}}), 2, 48000).integratedLufs, -HUGE_VAL);
    EXPECT_THROW(Meter(1, 2, orvo::meter::MIN_RATE - 1), std::invalid_argument);
}

// The K-weighting is derived for every rate: a 1 kHz tone reads the same from 8 kHz to 384 kHz. Its true peak
// reads within the interpolator's passband ripple (phases 1 and 2 of the Annex 2 filter reach +0.22 dB near a
// twelfth of the rate, -0.24 dB towards 0 Hz).
TEST(MeterEdges, EveryRateReadsTheSameTone)
{
    for (const int rate : {8000, 11025, 22050, 32000, 44100, 88200, 96000, 176400, 192000, 384000}) {
        SCOPED_TRACE(rate);
        const Figures f = Measure(Tones(rate, 2, 1000.0, {{4, -23}}, 0.0, 0.02), 2, rate, 4096);
        EXPECT_NEAR(f.integratedLufs, -23.0, 0.05);
        EXPECT_LE(Db(f.truePeak), -23.0 + 0.23);
        EXPECT_GE(Db(f.truePeak), -23.0 - 0.05);
    }
}

} // namespace
