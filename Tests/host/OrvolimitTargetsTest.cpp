// Loudness targets: orvolimit's gain before the limiter and trim after it, judged by ffmpeg's meter, against the
// library's own output, and the refusals (an unreachable target, a lossy output, options that cannot go together).
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace host_test;

double Number(const std::string& line, const std::string& key)
{
    const std::string text = Field(line, key);
    return text == "<missing>" || text == "null" ? NAN : std::stod(text);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Measured {
    double lufs = NAN;
    double truePeakDb = NAN;
};

// ffmpeg's integrated loudness and true peak (the highest of the channels).
Measured Ffmpeg(const std::string& file, int channels)
{
    const std::string meta = Shell("ffmpeg -nostdin -hide_banner -nostats -i '" + file +
                                   "' -af ebur128=peak=true:metadata=1,ametadata=mode=print:file=- -f null - "
                                   "2>/dev/null");
    auto last = [&](const std::string& key) {
        const std::size_t at = meta.rfind(key + "=");
        return at == std::string::npos ? NAN : std::stod(meta.substr(at + key.size() + 1));
    };
    double peak = last("lavfi.r128.true_peaks_ch0");
    if (channels == 2) peak = std::max(peak, last("lavfi.r128.true_peaks_ch1"));
    return {last("lavfi.r128.I"), 20.0 * std::log10(peak)};
}

struct Material {
    const char* name;
    int format;
    int channels;
    int rate;
    std::vector<float> samples;
};

// Quiet speech-like bursts (syllables of noise with pauses, mono), a dynamic piece rising from quiet to loud, and
// a dense, loud master peaking at full scale.
std::vector<Material> Materials()
{
    std::vector<Material> all;
    {
        const int rate = 48000;
        std::vector<float> speech = Noise(static_cast<std::size_t>(rate) * 12, 1.0f, 11);
        BandLimit(speech, 1);
        for (std::size_t i = 0; i < speech.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double syllable = std::sin(M_PI * std::fmod(t, 0.25) / 0.25);
            const bool pause = std::fmod(t, 2.0) > 1.4;
            speech[i] *= static_cast<float>(pause ? 0.0 : 0.05 * syllable * syllable * (1.0 + std::fmod(t, 0.7)));
        }
        all.push_back({"speech", WAV16, 1, rate, speech});
    }
    all.push_back({"dynamic", WAV24, 2, 44100, Swells(44100, 12, 2, 5)});
    {
        const int rate = 48000;
        std::vector<float> master = Program(2 * static_cast<std::size_t>(rate) * 10, 7);
        BandLimit(master, 2);
        float peak = 0.0f;
        for (const float v : master)
            peak = std::max(peak, std::fabs(v));
        for (auto& v : master)
            v *= 0.99f / peak;
        all.push_back({"master", WAVFLOAT, 2, rate, master});
    }
    return all;
}

TEST(HostTargets, MeetsLoudnessAndTruePeakByFfmpegsMeter)
{
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    const std::vector<Material> materials = Materials();
    for (const auto& m : materials)
        WriteAudio(dir / (std::string(m.name) + ".wav"), m.format, m.channels, m.rate, m.samples);
    struct Case {
        const char* material;
        double lufs;
        double truePeakDb;
    };
    const Case cases[] = {
        {"speech", -23.0, -1.0},  {"speech", -16.0, -1.5},  {"speech", -18.0, -1.0},  {"dynamic", -23.0, -1.0},
        {"dynamic", -18.0, -1.0}, {"dynamic", -17.0, -1.0}, {"dynamic", -16.8, -1.0}, {"master", -24.0, -2.0},
        {"master", -16.0, -1.0},  {"master", -14.0, -1.0},
    };
    int limited = 0;
    for (const auto& c : cases) {
        const auto& m = *std::find_if(materials.begin(), materials.end(),
                                      [&](const Material& x) { return std::string(x.name) == c.material; });
        char label[64];
        std::snprintf(label, sizeof(label), "%s at %.1f LUFS, %.1f dBTP", c.material, c.lufs, c.truePeakDb);
        const std::string out = dir / (std::string(label) + ".wav");
        const RunResult run = RunTool({"--json", "--target-loudness", std::to_string(c.lufs), "--max-true-peak",
                                       std::to_string(c.truePeakDb), dir / (std::string(c.material) + ".wav"), out});
        ASSERT_EQ(run.exitCode, 0) << label << ": " << run.err;
        EXPECT_EQ(Field(run.out, "sample_path"), "float") << label;
        EXPECT_NEAR(Number(run.out, "output_loudness_lufs"), c.lufs, 0.1) << label;
        EXPECT_LE(Number(run.out, "output_true_peak_dbtp"), c.truePeakDb) << label;
        EXPECT_NEAR(Number(run.out, "target_loudness_lufs"), c.lufs, 1e-9) << label;
        if (Number(run.out, "limiter_passes") > 0) {
            ++limited;
            EXPECT_GT(Number(run.out, "max_gain_reduction_db"), 0.0) << label;
        }
        const Measured ffmpeg = Ffmpeg(out, m.channels);
        EXPECT_NEAR(ffmpeg.lufs, c.lufs, 0.2) << label;
        EXPECT_LE(ffmpeg.truePeakDb, c.truePeakDb + 0.1) << label;
    }
    // The table reaches past what a gain alone does: the limiter had to squeeze some of them.
    EXPECT_GE(limited, 2);
}

// A targeted run writes the library's own float output for the input times the reported gain, times the
// reported trim: the gain and trim touch nothing else. And the same run twice gives the same bits.
TEST(HostTargets, OutputIsTheLibrarysForTheGainTimesTheTrimAndRepeats)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAVFLOAT, 2, 48000, Swells(48000, 6, 2, 9));
    const RunResult run = RunTool({"--json", "--target-loudness", "-16", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_GT(Number(run.out, "limiter_passes"), 0) << run.out;
    const float gain = static_cast<float>(std::pow(10.0, Number(run.out, "input_gain_db") / 20.0));
    const float trim = static_cast<float>(std::pow(10.0, Number(run.out, "output_trim_db") / 20.0));
    Audio source = ReadAudio(dir / "in.wav", 32);
    for (std::size_t at = 0; at < source.samples.size(); at += 4) {
        float v;
        std::memcpy(&v, &source.samples[at], 4);
        v *= gain;
        std::memcpy(&source.samples[at], &v, 4);
    }
    std::vector<std::uint8_t> expected = LimitDirect(source.samples, 32, 48000, false, false);
    for (std::size_t at = 0; at < expected.size(); at += 4) {
        float v;
        std::memcpy(&v, &expected[at], 4);
        v *= trim;
        std::memcpy(&expected[at], &v, 4);
    }
    EXPECT_EQ(FirstDifference(ReadAudio(dir / "out.wav", 32).samples, expected), -1);
    // The input's figures come from the plan's first pass, and are a plain run's.
    const RunResult plain = RunTool({"--json", dir / "in.wav", dir / "plain.wav"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    for (const char* key :
         {"input_loudness_lufs", "input_loudness_range_lu", "input_true_peak_dbtp", "input_peak_dbfs"})
        EXPECT_EQ(Field(run.out, key), Field(plain.out, key)) << key;
    // And a run without a target is the library's output for the input itself: no gain, no trim.
    EXPECT_EQ(FirstDifference(ReadAudio(dir / "plain.wav", 32).samples,
                              LimitDirect(ReadAudio(dir / "in.wav", 32).samples, 32, 48000, false, false)),
              -1);
    // Another run (a batch of one), the same search and the same bits.
    const RunResult again = RunTool({"-q", "--target-loudness", "-16", dir / "in.wav", "-o", dir / "again"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // (Samples, not bytes: libsndfile stamps a float WAV's PEAK chunk with the clock time.)
    EXPECT_EQ(FirstDifference(ReadAudio(dir / "again/in.wav", 32).samples, ReadAudio(dir / "out.wav", 32).samples), -1);
}

TEST(HostTargets, UnreachableTargetExitsFourNamingTheClosestAndWritesNothing)
{
    TempDir dir;
    // A steady mono tone keeps its 3 dB of true peak over loudness however hard the limiter is driven.
    std::vector<float> tone(48000 * 4);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(i) / 48000.0));
    WriteAudio(dir / "tone.wav", WAV24, 1, 48000, tone);
    const RunResult run = RunTool({"--json", "--target-loudness", "-2", dir / "tone.wav", dir / "out.wav"});
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_FALSE(Exists(dir / "out.wav"));
    EXPECT_EQ(ListDir(dir.Path()).size(), 1u);
    const std::string said = "the loudest the limiter reaches within that limit is ";
    const std::size_t at = run.err.find(said);
    ASSERT_NE(at, std::string::npos) << run.err;
    const double closest = std::stod(run.err.substr(at + said.size()));
    EXPECT_LT(closest, -2.0);
    EXPECT_GT(closest, -6.0);
    EXPECT_NE(Field(run.out, "error"), "<missing>");
    // The JSON error carries it as a number of its own.
    ASSERT_NE(Field(run.out, "closest_lufs"), "<missing>") << run.out;
    EXPECT_EQ(std::stod(Field(run.out, "closest_lufs")), closest) << run.out;
    // What it names is reached.
    const RunResult reached =
        RunTool({"--json", "--target-loudness", std::to_string(closest), dir / "tone.wav", dir / "out.wav"});
    EXPECT_EQ(reached.exitCode, 0) << reached.err;
    // Past every drive the search tries, the message still names what a gain alone reaches (3 dB under the limit).
    const RunResult far =
        RunTool({"--target-loudness", "0", "--max-true-peak", "-20", dir / "tone.wav", dir / "f.wav"});
    EXPECT_EQ(far.exitCode, 4) << far.err;
    const std::size_t farAt = far.err.find(said);
    ASSERT_NE(farAt, std::string::npos) << far.err;
    EXPECT_NEAR(std::stod(far.err.substr(farAt + said.size())), -23.2, 0.15) << far.err;
    // Silence has no loudness to bring anywhere.
    WriteAudio(dir / "silent.wav", WAV16, 2, 48000, std::vector<float>(2 * 48000, 0.0f));
    const RunResult silent = RunTool({"--preset", "streaming", dir / "silent.wav", dir / "silent-out.wav"});
    EXPECT_EQ(silent.exitCode, 4);
    EXPECT_FALSE(Exists(dir / "silent-out.wav"));
    // In a batch the others are written and the status is still 4.
    WriteAudio(dir / "speech.wav", WAV16, 1, 48000, Materials()[0].samples);
    const RunResult batch =
        RunTool({"--json", "--preset", "podcast", dir / "silent.wav", dir / "speech.wav", "-o", dir / "batch"});
    EXPECT_EQ(batch.exitCode, 4) << batch.err;
    const std::string totals = batch.out.substr(batch.out.rfind("{\"totals\""));
    EXPECT_EQ(Field(totals, "written"), "1") << totals;
    EXPECT_EQ(Field(totals, "failed"), "0") << totals;
    EXPECT_EQ(Field(totals, "target_out_of_reach"), "1") << totals;
    EXPECT_TRUE(Exists(dir / "batch/speech.wav"));
    EXPECT_FALSE(Exists(dir / "batch/silent.wav"));
    // Silence comes closest at no loudness at all: null.
    EXPECT_EQ(Field(batch.out, "closest_lufs"), "null") << batch.out;
}

TEST(HostTargets, PresetsGiveTheirFiguresAndExplicitOptionsOverrideThem)
{
    TempDir dir;
    const Material master = Materials()[2];
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, master.samples);
    struct Case {
        std::vector<std::string> args;
        double lufs;
        double truePeakDb;
    };
    const Case cases[] = {
        {{"--preset", "streaming"}, -14.0, -1.0},
        {{"--preset", "podcast"}, -16.0, -1.5},
        {{"--preset", "ebu-r128"}, -23.0, -1.0},
        {{"--preset", "atsc-a85"}, -24.0, -2.0},
        {{"--preset", "podcast", "--target-loudness", "-19"}, -19.0, -1.5},
        {{"--preset", "atsc-a85", "--max-true-peak", "-3"}, -24.0, -3.0},
        {{"--target-loudness", "-20"}, -20.0, -1.0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--json", "-f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dir / "in.wav");
        args.push_back(dir / "out.wav");
        const RunResult run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << c.args[1] << ": " << run.err;
        EXPECT_EQ(Number(run.out, "target_loudness_lufs"), c.lufs) << c.args[1];
        EXPECT_EQ(Number(run.out, "max_true_peak_dbtp"), c.truePeakDb) << c.args[1];
        EXPECT_NEAR(Number(run.out, "output_loudness_lufs"), c.lufs, 0.1) << c.args[1];
        EXPECT_LE(Number(run.out, "output_true_peak_dbtp"), c.truePeakDb) << c.args[1];
    }
}

TEST(HostTargets, AlbumKeepsTheFilesDifferencesWithOneGainAndTrim)
{
    TempDir dir;
    // The same piece at three levels, 6 dB apart.
    std::vector<float> piece = Program(2 * 48000 * 4, 21);
    BandLimit(piece, 2);
    Shell("mkdir -p " + dir / "in");
    const float levels[] = {0.05f, 0.1f, 0.2f};
    for (int i = 0; i < 3; ++i) {
        std::vector<float> scaled = piece;
        for (auto& v : scaled)
            v *= levels[i];
        WriteAudio(dir / ("in/" + std::to_string(i) + ".wav"), WAV24, 2, 48000, scaled);
    }
    const RunResult run =
        RunTool({"--json", "--album", "--target-loudness", "-20", "-r", dir / "in", "-o", dir / "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    // In the order of the inputs' levels, whichever finished first.
    std::vector<std::string> files(lines.begin(), lines.end() - 1);
    std::sort(files.begin(), files.end(),
              [](const std::string& a, const std::string& b) { return Field(a, "input") < Field(b, "input"); });
    std::vector<double> in, out;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Field(files[i], "album"), "true");
        EXPECT_EQ(Field(files[i], "input_gain_db"), Field(files[0], "input_gain_db"));
        EXPECT_EQ(Field(files[i], "output_trim_db"), Field(files[0], "output_trim_db"));
        EXPECT_LE(Number(files[i], "output_true_peak_dbtp"), -1.0);
        in.push_back(Number(files[i], "input_loudness_lufs"));
        out.push_back(Number(files[i], "output_loudness_lufs"));
    }
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_NEAR(out[i] - out[0], in[i] - in[0], 0.1) << i;
    // The album as a whole, not any one file, sits at the target: the loudest above it, the quietest below.
    EXPECT_GT(out[2], -20.0);
    EXPECT_LT(out[0], -20.0);
    // Each file alone would have been brought to the target.
    const RunResult single = RunTool({"--json", "--target-loudness", "-20", dir / "in/0.wav", dir / "single.wav"});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    EXPECT_NEAR(Number(single.out, "output_loudness_lufs"), -20.0, 0.1);
    // An album of files that cannot be metered as one is refused before anything is written.
    WriteAudio(dir / "other.wav", WAV24, 2, 44100, piece);
    const RunResult mixed =
        RunTool({"-q", "--album", "--preset", "streaming", dir / "in/0.wav", dir / "other.wav", "-o", dir / "mixed"});
    EXPECT_EQ(mixed.exitCode, 2);
    EXPECT_FALSE(Exists(dir / "mixed/0.wav"));
}

TEST(HostTargets, RefusesWhatCannotMeetOrCheckATarget)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 48000, 3));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::string in = dir / "in.wav";
    const std::string out = dir / "out.wav";
    const Case cases[] = {
        {{"--max-true-peak", "-1", in, out}, 1},
        {{"--album", "--target-loudness", "-14", in, out}, 1},
        {{"--target-loudness", "-14", "--path", "16", in, out}, 1},
        {{"--target-loudness", "-14", "--no-meter", in, out}, 1},
        {{"--target-loudness", "-14", "--bypass", in, out}, 1},
        {{"--target-loudness", "-14", "-", out}, 1},
        {{"--target-loudness", "3", in, out}, 1},
        {{"--preset", "loud", in, out}, 1},
        // A lossy encoder would move the true peak after the check.
        {{"--target-loudness", "-14", in, dir / "out.ogg"}, 2},
    };
    for (const auto& c : cases) {
        const RunResult run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.status) << c.args[0] << " " << c.args[1] << ": " << run.err;
        EXPECT_EQ(ListDir(dir.Path()).size(), 1u) << c.args[0] << " " << c.args[1];
    }
}

} // namespace
