// orvolimit's batches, loudness report, gain-reduction trace and picture, and metadata, on files the tests make
// (some tagged by other tools), with ffmpeg's loudness meter as the independent reference.
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace host_test;

constexpr int FLAC16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<float> Sine(std::size_t frames, int channels, int rate, double hz, double amplitude)
{
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] =
                static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate + c));
    return out;
}

TEST(HostBatch, WritesEachInputUnderItsNameMirroringTheTreeWithJsonLines)
{
    TempDir dir;
    Shell("mkdir -p " + dir / "in/sub" + " " + dir / "in/empty");
    WriteAudio(dir / "in/a.wav", WAV16, 2, 44100, Program(2 * 20000, 1));
    WriteAudio(dir / "in/sub/b.flac", FLAC16, 1, 48000, Program(20000, 2));
    WriteAudio(dir / "in/sub/c.wav", WAV24, 2, 48000, Program(2 * 30000, 3));
    std::ofstream(dir / "in/notes.txt") << "not audio";
    const RunResult run = RunTool({"--json", "-r", "-j", "2", dir / "in", "-o", dir / "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    for (const char* name : {"a.wav", "sub/b.flac", "sub/c.wav"})
        EXPECT_TRUE(Exists(dir / (std::string("out/") + name))) << name;
    EXPECT_FALSE(Exists(dir / "out/notes.txt"));
    EXPECT_EQ(Field(lines.back(), "totals"), "true");
    EXPECT_EQ(Field(lines.back(), "files"), "3");
    EXPECT_EQ(Field(lines.back(), "written"), "3");
    // Every file's own object names its output; each output is what a single run on the file writes.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string input = Field(lines[i], "input");
        const std::string output = Field(lines[i], "output");
        ASSERT_TRUE(Exists(output)) << lines[i];
        const std::string single = dir / ("single" + std::to_string(i) + output.substr(output.rfind('.')));
        ASSERT_EQ(RunTool({"-q", input, single}).exitCode, 0);
        EXPECT_EQ(ReadBytes(output).size(), ReadBytes(single).size()) << output;
        EXPECT_EQ(FirstDifference(ReadAudio(output, 32).samples, ReadAudio(single, 32).samples), -1) << output;
    }
    // -t changes the container and the extension.
    const RunResult flac = RunTool({"-q", "-t", "flac", dir / "in/a.wav", "-o", dir / "flac"});
    ASSERT_EQ(flac.exitCode, 0) << flac.err;
    EXPECT_TRUE(Exists(dir / "flac/a.flac"));
}

TEST(HostBatch, AFailedFileIsReportedAndTheOthersWrittenUnlessFailFast)
{
    TempDir dir;
    WriteAudio(dir / "a.wav", WAV16, 2, 48000, Program(2 * 10000, 1));
    std::ofstream(dir / "bad.wav") << "RIFF....WAVEjunk that is no audio";
    WriteAudio(dir / "c.wav", WAV16, 2, 48000, Program(2 * 10000, 2));
    const RunResult run =
        RunTool({"--json", "-j", "1", dir / "a.wav", dir / "bad.wav", dir / "c.wav", "-o", dir / "out"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("orvolimit: error: " + dir / "bad.wav"), std::string::npos) << run.err;
    EXPECT_TRUE(Exists(dir / "out/a.wav"));
    EXPECT_TRUE(Exists(dir / "out/c.wav"));
    EXPECT_FALSE(Exists(dir / "out/bad.wav"));
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_NE(Field(lines[1], "error"), "<missing>");
    EXPECT_EQ(Field(lines.back(), "failed"), "1");

    const RunResult fast =
        RunTool({"-q", "--fail-fast", "-j", "1", dir / "bad.wav", dir / "a.wav", "-o", dir / "fast"});
    EXPECT_EQ(fast.exitCode, 2);
    EXPECT_FALSE(Exists(dir / "fast/a.wav"));

    // Four at once: the failure stops the files running beside it (the flag they read is set on another thread),
    // and every file is counted once, written whole or not run.
    std::vector<std::string> args = {"--json", "--fail-fast", "-j", "4", dir / "bad.wav"};
    for (int i = 0; i < 7; ++i) {
        const std::string name = dir / ("long" + std::to_string(i) + ".wav");
        WriteAudio(name, WAV24, 2, 48000, Program(2 * 200000, 20 + i));
        args.push_back(name);
    }
    args.insert(args.end(), {"-o", dir / "four"});
    const RunResult four = RunTool(args);
    EXPECT_EQ(four.exitCode, 2) << four.err;
    EXPECT_EQ(four.err.rfind("orvolimit: error: " + dir / "bad.wav", 0), 0u) << four.err;
    const auto objects = Lines(four.out);
    ASSERT_FALSE(objects.empty());
    const std::string& totals = objects.back();
    EXPECT_EQ(Field(totals, "failed"), "1");
    EXPECT_EQ(std::stoi(Field(totals, "written")) + std::stoi(Field(totals, "not_run")), 7) << totals;
    const std::vector<std::string> written = Exists(dir / "four") ? ListDir(dir / "four") : std::vector<std::string>{};
    EXPECT_EQ(written.size(), static_cast<std::size_t>(std::stoi(Field(totals, "written")))) << totals;
    for (const auto& name : written)
        EXPECT_EQ(ReadAudio(dir / ("four/" + name), 24).info.frames, 200000) << name;
}

// The run's status when outcomes mix: a failure outweighs a true peak over the limit, which outweighs success;
// --fail-fast stops at a failure only (a true peak over the limit is written all the same, and is no failure),
// and the files it did not start count as not run. One job, so the order is the order given.
TEST(HostBatch, ExitStatusOfMixedOutcomesWithAndWithoutFailFast)
{
    TempDir dir;
    std::vector<float> quiet = Program(2 * 10000, 1);
    for (float& x : quiet)
        x *= 0.01f; // -40 dB: far below the check
    WriteAudio(dir / "ok.wav", WAV16, 2, 48000, quiet);
    WriteAudio(dir / "over.wav", WAV16, 2, 48000, Program(2 * 10000, 2));
    std::ofstream(dir / "bad.wav") << "RIFF....WAVEjunk that is no audio";
    struct Case {
        std::vector<std::string> files;
        bool failFast;
        int status, written, failed, over, notRun;
    };
    const Case cases[] = {
        {{"ok"}, false, 0, 1, 0, 0, 0},
        {{"ok", "over"}, false, 3, 2, 0, 1, 0},
        {{"over", "ok"}, false, 3, 2, 0, 1, 0},
        {{"ok", "bad"}, false, 2, 1, 1, 0, 0},
        {{"bad", "over", "ok"}, false, 2, 2, 1, 1, 0},
        {{"over", "ok", "bad"}, false, 2, 2, 1, 1, 0},
        {{"ok", "over"}, true, 3, 2, 0, 1, 0},
        {{"over", "bad", "ok"}, true, 2, 1, 1, 1, 1},
        {{"bad", "over", "ok"}, true, 2, 0, 1, 0, 2},
        {{"ok", "bad", "over"}, true, 2, 1, 1, 0, 1},
    };
    int run = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--json", "-j", "1", "--check-true-peak", "-6"};
        std::string name;
        for (const auto& file : c.files) {
            args.push_back(dir / (file + ".wav"));
            name += file + " ";
        }
        if (c.failFast) args.push_back("--fail-fast");
        const std::string out = dir / ("out" + std::to_string(run++));
        args.insert(args.end(), {"-o", out});
        SCOPED_TRACE(name + (c.failFast ? "--fail-fast" : ""));
        const RunResult result = RunTool(args);
        EXPECT_EQ(result.exitCode, c.status) << result.err;
        const auto lines = Lines(result.out);
        ASSERT_FALSE(lines.empty()) << result.err;
        const std::string& totals = lines.back();
        EXPECT_EQ(Field(totals, "exit_status"), std::to_string(c.status)) << totals;
        EXPECT_EQ(Field(totals, "written"), std::to_string(c.written)) << totals;
        EXPECT_EQ(Field(totals, "failed"), std::to_string(c.failed)) << totals;
        EXPECT_EQ(Field(totals, "true_peak_over"), std::to_string(c.over)) << totals;
        EXPECT_EQ(Field(totals, "not_run"), std::to_string(c.notRun)) << totals;
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.written + c.failed + 1)) << result.out;
        EXPECT_EQ(Exists(out + "/over.wav"), c.over == 1);
    }
}

TEST(HostBatch, ConflictingOutputsAreRefusedBeforeAnythingRuns)
{
    TempDir dir;
    Shell("mkdir -p " + dir / "x" + " " + dir / "y");
    WriteAudio(dir / "x/a.wav", WAV16, 2, 48000, Program(2 * 1000, 1));
    WriteAudio(dir / "y/a.wav", WAV16, 2, 48000, Program(2 * 1000, 2));
    const std::vector<std::vector<std::string>> cases = {
        {dir / "x/a.wav", dir / "y/a.wav", "-o", dir / "out"}, // same name from two folders
        {dir / "x/a.wav", "-o", dir / "x"},                    // the output is the input
        {dir / "x", "-o", dir / "out"},                        // a folder without -r
    };
    for (const auto& args : cases) {
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 1) << args[1];
        EXPECT_NE(run.err.find("orvolimit: error: "), std::string::npos) << run.err;
        EXPECT_FALSE(Exists(dir / "out")) << args[1];
    }
}

// A signal during a batch removes every unfinished output, the trace's too. The input is a pipe, so the tool is
// certainly still at work when the signal comes.
TEST(HostBatch, SignalRemovesEveryUnfinishedFile)
{
    TempDir dir;
    // Both temporary files, the audio's and the trace's, stand in out/ when the signal comes.
    const StalledRun stalled =
        StartStalled(dir, {"--trace", dir / "out/trace.csv", dir / "pipe.wav", "-o", dir / "out"}, 2);
    ASSERT_GE(stalled.pid, 0);
    kill(stalled.pid, SIGTERM);
    close(stalled.pipe);
    const RunResult result = Wait(stalled.pid, stalled.outFd, stalled.errFd);
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{});
}

TEST(HostBatch, DryRunListsAndWritesNothing)
{
    TempDir dir;
    WriteAudio(dir / "a.wav", WAV16, 2, 48000, Program(2 * 1000, 1));
    const RunResult run = RunTool({"-n", dir / "a.wav", "-o", dir / "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, dir / "a.wav" + " -> " + dir / "out/a.wav" + "\n");
    EXPECT_FALSE(Exists(dir / "out"));
}

// Integrated loudness, loudness range and true peak of input and output agree with ffmpeg's ebur128 filter.
TEST(HostLoudness, AgreesWithFfmpegsMeter)
{
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    struct Case {
        const char* name;
        int format;
        int channels;
        int rate;
        std::vector<float> samples;
    };
    std::vector<Case> cases;
    cases.push_back({"sine16", WAV16, 2, 48000, Sine(48000 * 6, 2, 48000, 997.0, 0.5)});
    // Program material, band-limited as recorded music is (two one-pole low-passes at about 5 kHz): far from
    // Nyquist, where libebur128's 4x true-peak interpolation and ffmpeg's 192 kHz resampling part ways.
    std::vector<float> program = Program(2 * 44100 * 8, 5);
    for (int pass = 0; pass < 2; ++pass) {
        float state[2] = {0.0f, 0.0f};
        for (std::size_t i = 0; i < program.size(); ++i) {
            float& s = state[i % 2];
            s += 0.5f * (program[i] - s);
            program[i] = s;
        }
    }
    for (auto& v : program)
        v *= 0.5f;
    cases.push_back({"program24", WAV24, 2, 44100, program});
    // Steps of 5 s from quiet to far over full scale (float): a loudness range, and heavy reduction.
    std::vector<float> swell = Sine(48000 * 20, 1, 48000, 220.0, 1.0);
    for (std::size_t i = 0; i < swell.size(); ++i)
        swell[i] *= std::array<float, 4>{0.05f, 0.2f, 0.6f, 2.0f}[i / (48000 * 5)];
    cases.push_back({"steps", WAVFLOAT, 1, 48000, swell});
    for (const auto& c : cases) {
        const std::string in = dir / (std::string(c.name) + ".wav");
        const std::string out = dir / (std::string(c.name) + "-out.wav");
        WriteAudio(in, c.format, c.channels, c.rate, c.samples);
        const RunResult run = RunTool({"--json", in, out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (const char* side : {"input", "output"}) {
            const std::string file = std::string(side) == "input" ? in : out;
            const std::string meta = Shell("ffmpeg -nostdin -hide_banner -nostats -i '" + file +
                                           "' -af ebur128=peak=true:metadata=1,ametadata=mode=print:file=- "
                                           "-f null - 2>/dev/null");
            auto last = [&](const std::string& key) {
                const std::size_t at = meta.rfind(key + "=");
                return at == std::string::npos ? NAN : std::stod(meta.substr(at + key.size() + 1));
            };
            double peak = last("lavfi.r128.true_peaks_ch0");
            if (c.channels == 2) peak = std::max(peak, last("lavfi.r128.true_peaks_ch1"));
            const std::string prefix = side;
            EXPECT_NEAR(std::stod(Field(run.out, prefix + "_loudness_lufs")), last("lavfi.r128.I"), 0.1)
                << c.name << " " << side;
            EXPECT_NEAR(std::stod(Field(run.out, prefix + "_loudness_range_lu")), last("lavfi.r128.LRA"), 0.1)
                << c.name << " " << side;
            // ffmpeg resamples to 192 kHz with a long sinc, close to the waveform's peak; orvolimit uses BS.1770's
            // Annex 2 interpolator, whose phases ripple by +-0.24 dB and whose 4x points sit an eighth of a sample
            // off the input's (on the programme's output it reads 0.12 dB under ffmpeg, where libebur128's longer
            // interpolator read within 0.1 dB). So the bar is Tech 3341's tolerance about ffmpeg: +0.2 / -0.4 dB.
            const double truePeakDb = std::stod(Field(run.out, prefix + "_true_peak_dbtp"));
            EXPECT_LE(truePeakDb, 20.0 * std::log10(peak) + 0.2) << c.name << " " << side;
            EXPECT_GE(truePeakDb, 20.0 * std::log10(peak) - 0.4) << c.name << " " << side;
        }
    }
}

TEST(HostLoudness, TruePeakCheckFailsWithItsOwnStatusAndKeepsTheOutput)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 48000, 4));
    const RunResult over = RunTool({"-q", "--check-true-peak", "-6", dir / "in.wav", dir / "over.wav"});
    EXPECT_EQ(over.exitCode, 3);
    EXPECT_NE(over.err.find("above the limit of -6.00 dBTP"), std::string::npos) << over.err;
    EXPECT_TRUE(Exists(dir / "over.wav"));
    const RunResult fine = RunTool({"-q", "--check-true-peak", "12", dir / "in.wav", dir / "fine.wav"});
    EXPECT_EQ(fine.exitCode, 0) << fine.err;
    EXPECT_EQ(ReadBytes(dir / "over.wav"), ReadBytes(dir / "fine.wav"));
}

// Float audio over full scale written to 16 bits: the clipped samples are counted and said.
TEST(HostLoudness, CountsSamplesClippedToFullScale)
{
    TempDir dir;
    std::vector<float> samples(2 * 4800, 0.25f);
    WriteAudio(dir / "in.wav", WAVFLOAT, 2, 48000, samples);
    const RunResult quiet = RunTool({"--json", "-b", "16", dir / "in.wav", dir / "q.wav"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(Field(quiet.out, "clipped_samples"), "0");
    // Bypassed, three samples above full scale reach the 16-bit output as they are: clipped.
    samples[100] = 1.5f;
    samples[101] = -2.0f;
    samples[2001] = 1.0f;
    WriteAudio(dir / "hot.wav", WAVFLOAT, 2, 48000, samples);
    const RunResult hot = RunTool({"--bypass", "-b", "16", dir / "hot.wav", dir / "h.wav"});
    ASSERT_EQ(hot.exitCode, 0) << hot.err;
    EXPECT_NE(hot.out.find("3 samples clipped to full scale in the 16-bit output"), std::string::npos) << hot.out;
}

TEST(HostTrace, GainReductionIsZeroOnQuietAudioThatCameOutLouder)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAVFLOAT, 2, 48000, Sine(48000, 2, 48000, 440.0, 0.05));
    const RunResult run = RunTool({"--json", "--trace", dir / "t.csv", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The smoothing's ripple on a steady tone stays far below what a summary shows (0.00 dB).
    EXPECT_LT(std::stod(Field(run.out, "max_gain_reduction_db")), 0.005);
    const double raised = std::stod(Field(run.out, "output_peak_dbfs")) - std::stod(Field(run.out, "input_peak_dbfs"));
    // The input gain, and the smoothing's small overshoot (under 0.5 %) as the tone starts.
    EXPECT_NEAR(raised, 4.0, 0.05);
    const auto lines = Lines(ReadBytes(dir / "t.csv"));
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "time_s,input_peak_dbfs,output_peak_dbfs,gain_reduction_db");
    EXPECT_EQ(lines[1].substr(0, 5), "0.00,");
    EXPECT_EQ(lines[100].substr(0, 5), "0.99,");
}

// Steps of known level, each a whole number of 10 ms windows: the columns per window are what the levels make
// them. Bypassed, the output peaks are the input's and no gain is reduced. Limited, a level that the input gain
// (4 dB) leaves under the ceiling comes out 4 dB louder with no reduction (none is shown below -40 dBFS), and
// full scale is held under full scale by more than the input gain, the column being the difference of the peaks.
TEST(HostTrace, ColumnsOfKnownLevels)
{
    TempDir dir;
    const int window = 480; // 10 ms at 48 kHz
    std::vector<float> samples(2 * 100 * window, 0.0f);
    auto fill = [&](int firstWindow, int windows, float left, float right) {
        for (int i = firstWindow * window; i < (firstWindow + windows) * window; ++i) {
            samples[2 * i] = left;
            samples[2 * i + 1] = right;
        }
    };
    fill(5, 1, 0.004f, -0.002f);                         // -47.96 dBFS
    fill(10, 20, 0.5f, 0.5f);                            // -6.02 dBFS
    fill(30, 20, 1.0f, -0.25f);                          // full scale on the left only
    samples[2 * (80 * window + window - 1) + 1] = -0.5f; // one sample, the last of its window, right
    WriteAudio(dir / "in.wav", WAVFLOAT, 2, 48000, samples);
    // A row ending in '*' is the start of the line.
    const std::vector<std::pair<int, std::string>> bypassed = {
        {0, "0.00,-inf,-inf,0.00"},  {5, "0.05,-47.96,-47.96,0.00"}, {25, "0.25,-6.02,-6.02,0.00"},
        {45, "0.45,0.00,0.00,0.00"}, {80, "0.80,-6.02,-6.02,0.00"},  {81, "0.81,-inf,-inf,0.00"},
        {99, "0.99,-inf,-inf,0.00"},
    };
    const std::vector<std::pair<int, std::string>> limited = {
        {0, "0.00,-inf,-inf,"}, {5, "0.05,-47.96,-43.96,"}, {25, "0.25,-6.02,-2.02,0.00"}, {45, "0.45,0.00,*"},
        {80, "0.80,-6.02,*"},   {81, "0.81,-inf,*"},        {99, "0.99,-inf,-inf,"},
    };
    for (const bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "bypassed" : "limited");
        std::vector<std::string> args = {"-q", "-f", "--trace", dir / "t.csv", dir / "in.wav", dir / "out.wav"};
        if (bypass) args.insert(args.begin(), "--bypass");
        const RunResult run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto lines = Lines(ReadBytes(dir / "t.csv"));
        ASSERT_EQ(lines.size(), 101u);
        for (const auto& [at, want] : bypass ? bypassed : limited) {
            const std::string& line = lines[static_cast<std::size_t>(at) + 1];
            if (want.back() == '*')
                EXPECT_EQ(line.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
            else
                EXPECT_EQ(line, want);
        }
        if (bypass) continue;
        // Inside the full-scale step (its first window holds the attack's overshoot).
        for (std::size_t i = 32; i <= 50; ++i) {
            double in = 0, out = 0, reduced = 0;
            ASSERT_EQ(std::sscanf(lines[i].c_str(), "%*[^,],%lf,%lf,%lf", &in, &out, &reduced), 3) << lines[i];
            EXPECT_EQ(in, 0.0) << lines[i];
            EXPECT_LE(out, 0.0) << lines[i];
            EXPECT_GT(reduced, 4.0) << lines[i];
            EXPECT_NEAR(reduced, in + 4.0 - out, 0.0101) << lines[i];
        }
    }
}

TEST(HostTrace, CsvAndPictureShowTheReductionOfALoudFile)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV24, 2, 48000, Program(2 * 96000, 9));
    const RunResult run =
        RunTool({"--json", "--trace", dir / "t.csv", "--plot", dir / "p.png", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    double deepest = 0.0;
    const auto lines = Lines(ReadBytes(dir / "t.csv"));
    ASSERT_EQ(lines.size(), 201u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string gr = lines[i].substr(lines[i].rfind(',') + 1);
        if (!gr.empty()) deepest = std::max(deepest, std::stod(gr));
    }
    EXPECT_GT(deepest, 1.0);
    EXPECT_NEAR(std::stod(Field(run.out, "max_gain_reduction_db")), deepest, 0.006);
    // A PNG of 1600 x 900 (its IHDR), and an SVG of the same.
    const std::string png = ReadBytes(dir / "p.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 1600);
    EXPECT_EQ(be32(20), 900);
    ASSERT_EQ(RunTool({"-q", "-f", "--plot", dir / "p.svg", dir / "in.wav", dir / "out.wav"}).exitCode, 0);
    EXPECT_NE(ReadBytes(dir / "p.svg").find("<svg"), std::string::npos);
    // In a batch, one picture per file.
    ASSERT_EQ(RunTool({"-q", dir / "in.wav", "-o", dir / "b", "--plot-dir", dir / "plots"}).exitCode, 0);
    EXPECT_TRUE(Exists(dir / "plots/in.wav.png"));
}

// What --plot draws of the levels. A float file far above full scale comes out with overs, which the picture
// shows in red within the panel (its scale reaches above the loudest peak, not cut at a fixed +1.9 dB); an integer
// path's output stays below full scale and shows none. Read back from the PNG's pixels.
TEST(HostPlot, DrawsTheOversAboveFullScaleWithinThePanel)
{
    struct Picture {
        int width = 0, height = 0, stride = 0;
        std::vector<std::uint32_t> pixels; // cairo's RGB24: 0x00RRGGBB
        std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * (stride / 4) + x]; }
    };
    auto read = [](const std::string& path) {
        Picture p;
        cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
            cairo_surface_flush(surface);
            p.width = cairo_image_surface_get_width(surface);
            p.height = cairo_image_surface_get_height(surface);
            p.stride = cairo_image_surface_get_stride(surface);
            const auto* data = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface));
            p.pixels.assign(data, data + static_cast<std::size_t>(p.height) * (p.stride / 4));
        }
        cairo_surface_destroy(surface);
        return p;
    };
    // The overs' red, (0.85, 0.10, 0.10), give or take cairo's rounding.
    auto isOver = [](std::uint32_t c) {
        const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
        return std::abs(r - 217) <= 2 && std::abs(g - 26) <= 2 && std::abs(b - 26) <= 2;
    };
    TempDir dir;
    std::vector<float> loud = Program(2 * 48000, 4);
    for (float& x : loud)
        x *= 2.0f; // peaks to +6 dBFS
    WriteAudio(dir / "float.wav", WAVFLOAT, 2, 48000, loud);
    WriteAudio(dir / "int.wav", WAV16, 2, 48000, loud);
    for (const bool floatPath : {true, false}) {
        SCOPED_TRACE(floatPath ? "float" : "16-bit");
        const RunResult run = RunTool({"--json", "--plot", dir / (floatPath ? "f.png" : "i.png"),
                                       dir / (floatPath ? "float.wav" : "int.wav"), dir / "out.wav", "-f"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const double peakDb = std::stod(Field(run.out, "output_peak_dbfs"));
        const Picture p = read(dir / (floatPath ? "f.png" : "i.png"));
        ASSERT_EQ(p.width, 1600);
        // The top edge of the first panel: the first dark row down the middle column.
        int top = 0;
        while (top < p.height && (p.At(800, top) & 0xFF) > 100)
            ++top;
        // Below it: the legend's swatch above it is of the same red.
        int highestOver = p.height;
        long overs = 0;
        for (int y = top + 1; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (isOver(p.At(x, y))) {
                    ++overs;
                    highestOver = std::min(highestOver, y);
                }
        if (floatPath) {
            ASSERT_GT(peakDb, 2.0); // overs well past the old fixed scale's +1.9 dB
            EXPECT_GT(overs, 50);
            EXPECT_GT(highestOver, top + 2) << "the loudest over is cut at the panel's edge";
        } else {
            EXPECT_LT(peakDb, 0.0);
            EXPECT_EQ(overs, 0);
        }
    }
}

// Tags, bext and cue points written by libsndfile's own tools or by the test through libsndfile; loop points.
TEST(HostMetadata, TagsBextAndMarkersAreKeptAndMarkersKeepTheirSample)
{
    if (!HaveTool("sndfile-metadata-set")) GTEST_SKIP() << "sndfile-metadata-set not installed";
    TempDir dir;
    WriteAudio(dir / "plain.wav", WAV16, 2, 48000, Program(2 * 48000, 6));
    ASSERT_EQ(std::system(("sndfile-metadata-set --str-title 'Take 3' --str-artist 'The Band' --str-comment "
                           "'mastered' --bext-description 'session A' --bext-orig-ref 'ref-42' '" +
                           dir / "plain.wav" + "' '" + dir / "tagged.wav" + "' >/dev/null")
                              .c_str()),
              0);
    // Cue points, a loop, a title and a bext with a time reference, written through libsndfile.
    {
        const std::vector<float> program = Program(2 * 48000, 6);
        std::vector<short> audio(program.size());
        for (std::size_t i = 0; i < program.size(); ++i)
            audio[i] = static_cast<short>(std::clamp(program[i], -1.0f, 1.0f) * 32767.0f);
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = WAV16;
        SNDFILE* out = sf_open((dir / "marked.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        sf_set_string(out, SF_STR_TITLE, "Take 3");
        SF_BROADCAST_INFO bext{};
        std::strcpy(bext.description, "session A");
        bext.time_reference_low = 123456789;
        ASSERT_EQ(sf_command(out, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)), SF_TRUE);
        SF_CUES cues{};
        cues.cue_count = 2;
        cues.cue_points[0] = {1, 1000, 0x61746164, 0, 0, 1000, "verse"};
        cues.cue_points[1] = {2, 30000, 0x61746164, 0, 0, 30000, "chorus"};
        ASSERT_EQ(sf_command(out, SFC_SET_CUE, &cues, sizeof(cues)), SF_TRUE);
        SF_INSTRUMENT inst{};
        inst.basenote = 60;
        inst.loop_count = 1;
        inst.loops[0] = {SF_LOOP_FORWARD, 2000, 40000, 0};
        ASSERT_EQ(sf_command(out, SFC_SET_INSTRUMENT, &inst, sizeof(inst)), SF_TRUE);
        ASSERT_EQ(sf_writef_short(out, audio.data(), 48000), 48000) << sf_strerror(out);
        ASSERT_EQ(sf_close(out), 0);
        // The same audio without any of it.
        SNDFILE* plain = sf_open((dir / "bare.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(plain, nullptr);
        ASSERT_EQ(sf_writef_short(plain, audio.data(), 48000), 48000);
        ASSERT_EQ(sf_close(plain), 0);
    }
    auto check = [&](const std::string& file, std::uint32_t shift) {
        SF_INFO info{};
        SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(sf_get_string(f, SF_STR_TITLE), "Take 3");
        SF_BROADCAST_INFO bext{};
        ASSERT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)), SF_TRUE);
        EXPECT_STREQ(std::string(bext.description, 9).c_str(), "session A");
        EXPECT_EQ(bext.time_reference_low, 123456789u);
        SF_CUES cues{};
        ASSERT_EQ(sf_command(f, SFC_GET_CUE, &cues, sizeof(cues)), SF_TRUE);
        ASSERT_EQ(cues.cue_count, 2u);
        EXPECT_EQ(cues.cue_points[0].sample_offset, 1000u + shift);
        EXPECT_EQ(cues.cue_points[1].sample_offset, 30000u + shift);
        SF_INSTRUMENT inst{};
        ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof(inst)), SF_TRUE);
        EXPECT_EQ(inst.loops[0].start, 2000u + shift);
        EXPECT_EQ(inst.loops[0].end, 40000u + shift);
        sf_close(f);
    };
    ASSERT_EQ(RunTool({"-q", dir / "marked.wav", dir / "aligned.wav"}).exitCode, 0);
    check(dir / "aligned.wav", 0);
    ASSERT_EQ(RunTool({"-q", "--raw", dir / "marked.wav", dir / "raw.wav"}).exitCode, 0);
    check(dir / "raw.wav", 131);
    // The audio is the same as from the untagged file.
    ASSERT_EQ(RunTool({"-q", dir / "bare.wav", dir / "bare-out.wav"}).exitCode, 0);
    EXPECT_EQ(FirstDifference(ReadAudio(dir / "aligned.wav", 16).samples, ReadAudio(dir / "bare-out.wav", 16).samples),
              -1);
    // What sndfile-metadata-set wrote survives; FLAC cannot hold bext or cues: said in the summary.
    ASSERT_EQ(RunTool({"-q", dir / "tagged.wav", dir / "t.wav"}).exitCode, 0);
    const std::string got = Shell("sndfile-metadata-get --str-title --str-artist --str-comment --bext-description "
                                  "--bext-orig-ref '" +
                                  dir / "t.wav" + "'");
    for (const char* text : {"Take 3", "The Band", "mastered", "session A", "ref-42"})
        EXPECT_NE(got.find(text), std::string::npos) << text << "\n" << got;
    const RunResult flac = RunTool({dir / "marked.wav", dir / "m.flac"});
    ASSERT_EQ(flac.exitCode, 0) << flac.err;
    EXPECT_NE(
        flac.out.find("dropped (the output's container cannot hold it, or libsndfile did not read it): bext, 2 cue "
                      "points, loop/instrument data"),
        std::string::npos)
        << flac.out;
}

// Markers and loop points move with the audio, whatever the options: an impulse on the first cue point is found
// in the output where the cue point is, for every combination of --raw and --bypass, and through each sample path.
TEST(HostMetadata, MarkersMoveWithTheAudioUnderRawAndBypass)
{
    TempDir dir;
    const int frames = 8000;
    {
        std::vector<short> audio(2 * frames, 0);
        audio[2 * 1000] = audio[2 * 1000 + 1] = 12000; // on the first cue point
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = WAV16;
        SNDFILE* out = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        SF_CUES cues{};
        cues.cue_count = 2;
        cues.cue_points[0] = {1, 1000, 0x61746164, 0, 0, 1000, "hit"};
        cues.cue_points[1] = {2, 0, 0x61746164, 0, 0, 0, "start"};
        ASSERT_EQ(sf_command(out, SFC_SET_CUE, &cues, sizeof(cues)), SF_TRUE);
        SF_INSTRUMENT inst{};
        inst.basenote = 60;
        inst.loop_count = 1;
        inst.loops[0] = {SF_LOOP_FORWARD, 1000, 5000, 0};
        ASSERT_EQ(sf_command(out, SFC_SET_INSTRUMENT, &inst, sizeof(inst)), SF_TRUE);
        ASSERT_EQ(sf_writef_short(out, audio.data(), frames), frames) << sf_strerror(out);
        ASSERT_EQ(sf_close(out), 0);
    }
    struct Case {
        std::vector<std::string> options;
        std::uint32_t shift; // where the audio goes: the library's 131 frames only in the raw limited stream
    };
    const Case cases[] = {
        {{}, 0},
        {{"--raw"}, 131},
        {{"--bypass"}, 0},
        {{"--raw", "--bypass"}, 0},
        {{"--raw", "--path", "float"}, 131},
        {{"--raw", "--bypass", "--path", "float"}, 0},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& option : c.options)
            name += option + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-q", "-f", dir / "in.wav", dir / "out.wav"});
        ASSERT_EQ(RunTool(args).exitCode, 0);
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<short> audio(static_cast<std::size_t>(2 * info.frames));
        ASSERT_EQ(sf_readf_short(f, audio.data(), info.frames), info.frames);
        std::int64_t hit = -1;
        for (std::int64_t i = 0; i < info.frames && hit < 0; ++i)
            if (std::abs(audio[static_cast<std::size_t>(2 * i)]) > 1000) hit = i;
        EXPECT_EQ(hit, 1000 + static_cast<std::int64_t>(c.shift));
        SF_CUES cues{};
        ASSERT_EQ(sf_command(f, SFC_GET_CUE, &cues, sizeof(cues)), SF_TRUE);
        ASSERT_EQ(cues.cue_count, 2u);
        EXPECT_EQ(cues.cue_points[0].sample_offset, 1000u + c.shift);
        EXPECT_EQ(cues.cue_points[0].position, 1000u + c.shift);
        EXPECT_EQ(cues.cue_points[1].sample_offset, c.shift);
        SF_INSTRUMENT inst{};
        ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof(inst)), SF_TRUE);
        EXPECT_EQ(inst.loops[0].start, 1000u + c.shift);
        EXPECT_EQ(inst.loops[0].end, 5000u + c.shift);
        sf_close(f);
    }
}

TEST(HostMetadata, VorbisCommentsFromMetaflacAndSoxAreKept)
{
    if (!HaveTool("metaflac") || !HaveTool("sox")) GTEST_SKIP() << "metaflac or sox not installed";
    TempDir dir;
    WriteAudio(dir / "in.flac", FLAC16, 2, 44100, Program(2 * 44100, 7));
    ASSERT_EQ(std::system(("metaflac --set-tag=TITLE=Nocturne --set-tag=ARTIST=Quartet --set-tag=DATE=2024 '" +
                           dir / "in.flac" + "'")
                              .c_str()),
              0);
    ASSERT_EQ(RunTool({"-q", dir / "in.flac", dir / "out.flac"}).exitCode, 0);
    // Vorbis comment names are case-insensitive; libsndfile writes them in lower case.
    std::string tags = Shell("metaflac --export-tags-to=- '" + dir / "out.flac" + "'");
    std::transform(tags.begin(), tags.end(), tags.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* tag : {"title=nocturne", "artist=quartet", "date=2024"})
        EXPECT_NE(tags.find(tag), std::string::npos) << tags;

    ASSERT_EQ(
        std::system(("sox '" + dir / "in.flac" + "' --comment 'Recorded live' '" + dir / "sox.ogg" + "'").c_str()), 0);
    ASSERT_EQ(RunTool({"-q", dir / "sox.ogg", dir / "out.ogg"}).exitCode, 0);
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "out.ogg").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    const char* comment = sf_get_string(f, SF_STR_COMMENT);
    EXPECT_STREQ(comment == nullptr ? "" : comment, "Recorded live");
    sf_close(f);
}

} // namespace
