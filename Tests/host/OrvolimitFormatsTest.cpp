// orvolimit's audio through every sample path and output format, the lossy encoders, the container choice,
// encoders failing on a full disk, sizes a container cannot hold, truncated inputs and errors as JSON.
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <OrvoLimiter.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

using namespace host_test;

namespace {

// Every sample as a double at full scale 1.0, read back through libsndfile's normalisation.
std::vector<double> ReadDoubles(const std::string& path, SF_INFO* info)
{
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    std::vector<double> samples(static_cast<std::size_t>(info->frames * info->channels));
    const sf_count_t read = sf_read_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    if (read != static_cast<sf_count_t>(samples.size())) throw std::runtime_error(path + ": short read");
    return samples;
}

// The library's samples (16, 24-bit packed or float) as doubles at full scale 1.0.
std::vector<double> PathToDoubles(const std::vector<std::uint8_t>& samples, int bits)
{
    std::vector<double> out;
    if (bits == 32) {
        for (std::size_t i = 0; i < samples.size(); i += 4) {
            float x;
            std::memcpy(&x, &samples[i], 4);
            out.push_back(x);
        }
    } else if (bits == 16) {
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            std::int16_t x;
            std::memcpy(&x, &samples[i], 2);
            out.push_back(x / 32768.0);
        }
    } else {
        for (std::size_t i = 0; i < samples.size(); i += 3) {
            const std::int32_t x = static_cast<std::int32_t>((static_cast<std::uint32_t>(samples[i]) << 8) |
                                                             (static_cast<std::uint32_t>(samples[i + 1]) << 16) |
                                                             (static_cast<std::uint32_t>(samples[i + 2]) << 24)) >>
                                   8;
            out.push_back(x / 8388608.0);
        }
    }
    return out;
}

// For each input format, forced path and output sample format: the output is what the library gives on the
// input converted to the path's samples, carried exactly where the output's resolution holds the path's
// samples, else to within one step of the output's resolution.
TEST(HostAudio, EveryPathCarriesTheSameAudioToEveryOutputFormat)
{
    struct Input {
        int format;
        const char* name;
    };
    struct Output {
        const char* option;
        int bits; // resolution of integer samples; 0 for float and double
    };
    const Input inputs[] = {{WAV16, "16"}, {WAV24, "24"}, {WAVFLOAT, "float"}};
    const std::pair<const char*, int> paths[] = {{"16", 16}, {"24", 24}, {"float", 32}};
    const Output outputs[] = {{"keep", -1}, {"16", 16}, {"24", 24}, {"32", 32}, {"float", 0}, {"double", 0}};
    TempDir dir;
    for (const Input& input : inputs) {
        const std::string in = dir / (std::string("in") + input.name + ".wav");
        // Hot material: integer inputs are clipped at full scale, the float one goes far past it.
        WriteAudio(in, input.format, 2, 48000, Program(2 * 6000, 21));
        for (const auto& [pathName, bits] : paths) {
            const Audio source = ReadAudio(in, bits);
            const std::vector<double> expected =
                PathToDoubles(LimitDirect(source.samples, bits, 48000, false, false), bits);
            for (const Output& output : outputs) {
                SCOPED_TRACE(testing::Message()
                             << "input " << input.name << " --path " << pathName << " -b " << output.option);
                const std::string out = dir / "out.wav";
                const RunResult run = RunTool({"-q", "-f", "--path", pathName, "-b", output.option, in, out});
                ASSERT_EQ(run.exitCode, 0) << run.err;
                SF_INFO info{};
                const std::vector<double> got = ReadDoubles(out, &info);
                ASSERT_EQ(got.size(), expected.size());
                int outBits = output.bits;
                if (outBits < 0) outBits = input.format == WAV16 ? 16 : input.format == WAV24 ? 24 : 0;
                const bool exact = outBits == 0 || (bits != 32 && outBits >= bits);
                const double step = exact ? 0.0 : 1.0 / std::ldexp(1.0, outBits - 1);
                double worst = 0.0;
                double peak = 0.0;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    // Integer outputs clip what the float path lets pass above full scale.
                    const double want = outBits == 0 ? expected[i] : std::clamp(expected[i], -1.0, 1.0);
                    worst = std::max(worst, std::fabs(got[i] - want));
                    peak = std::max(peak, std::fabs(got[i]));
                }
                EXPECT_LE(worst, step);
                // Not near-silence, not unscaled integers.
                EXPECT_GT(peak, 0.5);
                EXPECT_LT(peak, 2.0);
            }
        }
    }
}

// PCM in this machine's byte order is read and written as its bytes; other containers, byte orders and mono
// files go through libsndfile's conversions. Either way each container, in and out, carries exactly the library's
// output, over many blocks (longer than a file run on one thread; the delay's tail, a last partial block), and
// with --raw.
TEST(HostAudio, EveryPcmContainerCarriesTheLibrarysSamplesExactly)
{
    struct Case {
        int format;
        int channels;
        const char* extension;
    };
    const Case cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, "wav"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, "wav"},
        {SF_FORMAT_W64 | SF_FORMAT_PCM_24, 2, "w64"},
        {SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, "rf64"},
        {SF_FORMAT_CAF | SF_FORMAT_PCM_24, 2, "caf"},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, "aiff"},
        {SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, "au"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG, 2, "wav"},
        {SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2, "caf"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, "wav"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const int bits = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 16 : 24;
        const std::string in = dir / (std::string("in.") + c.extension);
        WriteAudio(in, c.format, c.channels, 44100, Program(c.channels * 100000, 23));
        const Audio source = ReadAudio(in, bits);
        for (const bool raw : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.extension << " format 0x" << std::hex << c.format << std::dec << ", "
                                            << c.channels << " channels" << (raw ? ", --raw" : ""));
            const std::vector<std::uint8_t> expected = FromStereo(
                LimitDirect(ToStereo(source.samples, c.channels, bits), bits, 44100, raw, false), c.channels, bits);
            const std::string out = dir / (std::string("out.") + c.extension);
            std::vector<std::string> args = {"-q", "-f", in, out};
            if (raw) args.insert(args.begin(), "--raw");
            const RunResult run = RunTool(args);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const Audio got = ReadAudio(out, bits);
            EXPECT_EQ(got.info.format, c.format);
            EXPECT_TRUE(got.samples == expected);
        }
    }
}

int FormatOf(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0;
    sf_close(file);
    return info.format;
}

// Which container and encoding the output gets, and the warning when the option and the extension disagree.
TEST(HostAudio, ContainerFromOptionExtensionOrInput)
{
    struct Case {
        int inputFormat;
        int rate;
        const char* outputName;
        std::vector<std::string> options;
        int expectedFormat;  // 0: refused
        const char* message; // in stderr: the warning, or the error
    };
    constexpr int OPUS = SF_FORMAT_OGG | SF_FORMAT_OPUS;
    constexpr int VORBIS = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    const Case cases[] = {
        {WAV16, 48000, "out.opus", {}, OPUS, ""},
        {WAV16, 48000, "out.bin", {"-t", "opus"}, OPUS, ""},
        {WAV16, 48000, "out.ogg", {}, VORBIS, ""},
        {WAV16, 48000, "out.oga", {"-t", "opus"}, OPUS, "out.oga: written as Opus although its extension says OGG"},
        {WAV16, 44100, "out.opus", {}, 0, "out.opus: Opus holds 8, 12, 16, 24 or 48 kHz audio only, not 44100 Hz"},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         48000,
         "out.bin",
         {},
         SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         "out.bin: .bin names no container; written as FLAC, the input's"},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, "noextension", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, ""},
        {WAV16, 48000, "out.wav", {"-t", "flac"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "orvolimit: warning: "},
        {WAV16,
         48000,
         "out.wav",
         {"-t", "flac"},
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         "out.wav: written as FLAC although its extension says WAV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputName);
        TempDir dir;
        WriteAudio(dir / "in", c.inputFormat, 2, c.rate, Program(2 * 6000, 5));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {dir / "in", dir / c.outputName});
        const RunResult run = RunTool(args);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.expectedFormat == 0) {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in"});
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        if (std::strlen(c.message) == 0) {
            EXPECT_EQ(run.err, "");
        }
        EXPECT_EQ(FormatOf(dir / c.outputName) & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.expectedFormat);
    }
}

// Lossy input into a container that cannot hold its encoding falls back to the nearest PCM or float it can.
TEST(HostAudio, Mp3InputIntoWavIsWrittenAsFloat)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 30000, 4));
    ASSERT_EQ(RunTool({"-q", "--bypass", dir / "in.wav", dir / "in.mp3"}).exitCode, 0);
    const RunResult run = RunTool({"-q", dir / "in.mp3", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Audio out = ReadAudio(dir / "out.wav", 32);
    // Written without knowing its length: RF64 that became plain (extensible) WAV on closing.
    EXPECT_TRUE((out.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV ||
                (out.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX);
    EXPECT_EQ(out.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_EQ(out.info.frames, ReadAudio(dir / "in.mp3", 32).info.frames);
}

// libsndfile stops a VBR MP3 without a Xing header at its length estimate (here 17 % of the stream, where
// ffmpeg decodes 195840 frames): refused with the reason, never written cut short.
TEST(HostAudio, AnMp3LongerThanLibsndfilesEstimateIsRefused)
{
    TempDir dir;
    const std::string mp3 = std::string(ORVO_HOSTILE_DIR) + "/vbr_without_xing.mp3";
    ASSERT_EQ(ReadAudio(mp3, 32).info.frames, 34579) << "libsndfile's estimate changed; the fixture shows less";
    const RunResult run = RunTool({"-q", mp3, dir / "out.wav"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind("orvolimit: error: " + mp3 +
                                ": the MP3 stream goes on past the 34579 frames libsndfile estimates (a VBR file "
                                "without a Xing header, ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find(" % read); convert it to WAV or FLAC first"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{});
}

// Lossy outputs are encoded at the chosen quality (high by default), not at the encoder's own choice.
TEST(HostAudio, LossyOutputsFollowTheQuality)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 48000 * 4, 6));
    for (const char* extension : {"mp3", "ogg", "opus"}) {
        SCOPED_TRACE(extension);
        const std::string best = dir / (std::string("best.") + extension);
        const std::string low = dir / (std::string("low.") + extension);
        ASSERT_EQ(RunTool({"-q", dir / "in.wav", best}).exitCode, 0);
        ASSERT_EQ(RunTool({"-q", "--quality", "0.1", dir / "in.wav", low}).exitCode, 0);
        struct stat high {};
        struct stat small {};
        ASSERT_EQ(stat(best.c_str(), &high), 0);
        ASSERT_EQ(stat(low.c_str(), &small), 0);
        EXPECT_GT(high.st_size, small.st_size * 3 / 2);
        // Four seconds of dense material at the default quality: well above 128 kbit/s.
        EXPECT_GT(high.st_size * 8 / 4, 128000);
    }
    const RunResult bad = RunTool({"-q", "--quality", "1.5", dir / "in.wav", dir / "x.mp3"});
    EXPECT_EQ(bad.exitCode, 1);
}

// A full disk (a file-size limit here) while any encoder writes, or while it flushes on closing: exit 2, the
// previous file kept, nothing left behind.
TEST(HostAudio, AFullDiskFailsEveryEncoder)
{
    for (const char* extension : {"mp3", "ogg", "opus", "flac", "wav", "aiff", "caf"}) {
        for (const std::int64_t limit : {std::int64_t{40000}, std::int64_t{4096}}) {
            SCOPED_TRACE(testing::Message() << extension << " limit " << limit);
            TempDir dir;
            WriteAudio(dir / "in.wav", WAV16, 2, 48000, Program(2 * 48000 * 6, 7));
            const std::string out = dir / (std::string("good.") + extension);
            WriteFile(out, "the previous, good result");
            RunOptions options;
            options.fileSizeLimit = limit;
            const RunResult run = RunTool({"-q", "-f", dir / "in.wav", out}, options);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_EQ(run.err.rfind("orvolimit: error: " + out + ": ", 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(ReadBytes(out), "the previous, good result");
            EXPECT_EQ(ListDir(dir.Path()).size(), 2u);
        }
    }
}

// An input of more than 4 GiB of output samples (a sparse CAF file) is refused before anything is written to a
// container with 32-bit sizes.
TEST(HostAudio, ContainersWithThirtyTwoBitSizesRefuseWhatTheyCannotHold)
{
    TempDir dir;
    const std::string caf = dir / "long.caf";
    WriteAudio(caf, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2, 48000, std::vector<float>(2 * 16, 0.25f));
    std::string bytes = ReadBytes(caf);
    const auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // The data chunk's 64-bit size (after its 4-byte tag), grown to 1.2 G frames past its edit count.
    const std::uint64_t frames = 1200000000;
    const std::uint64_t size = 4 + frames * 4;
    for (int i = 0; i < 8; ++i)
        bytes[data + 4 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (56 - 8 * i));
    bytes.resize(data + 12 + 4);
    WriteFile(caf, bytes);
    ASSERT_EQ(truncate(caf.c_str(), static_cast<off_t>(data + 12 + size)), 0);
    for (const char* name : {"out.aiff", "out.au"}) {
        SCOPED_TRACE(name);
        const RunResult run = RunTool({"-q", caf, dir / name});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find("is more audio than the container's 32-bit sizes can hold (4 GiB)"), std::string::npos)
            << run.err;
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"long.caf"});
    }
}

// Inputs whose audio ends before what their header announces are refused, whatever the container; text inside
// the file cannot fake it.
TEST(HostAudio, TruncatedInputsAreRefusedWhateverTheContainer)
{
    struct Case {
        const char* name;
        int format;
        int channels;
        double keep;            // fraction of the file kept
        bool flacFrameBoundary; // cut exactly where a FLAC frame starts
    };
    const Case cases[] = {
        {"cut.wav", WAV16, 2, 0.5, false},
        {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 0.5, false},
        {"cut.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, 0.5, false},
        {"cut.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2, 0.5, false},
        {"cut.nist", SF_FORMAT_NIST | SF_FORMAT_PCM_16, 2, 0.5, false},
        {"cut.avr", SF_FORMAT_AVR | SF_FORMAT_PCM_16, 2, 0.5, false},
        {"cut.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16, 1, 0.5, false},
        {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 0.5, false},
        {"boundary.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / c.name;
        WriteAudio(path, c.format, c.channels, 48000, Program(static_cast<std::size_t>(c.channels) * 20000, 8));
        std::string bytes = ReadBytes(path);
        std::size_t cut = static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.keep);
        if (c.flacFrameBoundary) {
            // The first frame header (sync code 0xFFF8) at or after the middle.
            while (cut + 1 < bytes.size() && !(static_cast<unsigned char>(bytes[cut]) == 0xFF &&
                                               static_cast<unsigned char>(bytes[cut + 1]) == 0xF8))
                ++cut;
            ASSERT_LT(cut + 1, bytes.size());
        }
        bytes.resize(cut);
        WriteFile(path, bytes);
        const RunResult run = RunTool({"-q", path, dir / "out.wav"});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.err.rfind("orvolimit: error: " + path + ": truncated", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{c.name});
    }

    // Complete files whose comment quotes what a log of size mismatches would say.
    for (const char* comment : {"mastered: 5000 (should be 10)", "x: 99999999999999999999999 (should be 5)"}) {
        SCOPED_TRACE(comment);
        TempDir dir;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = WAV16;
        SNDFILE* file = sf_open((dir / "info.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_set_string(file, SF_STR_COMMENT, comment);
        const std::vector<float> samples = Program(2 * 3000, 9);
        ASSERT_EQ(sf_writef_float(file, samples.data(), 3000), 3000);
        ASSERT_EQ(sf_close(file), 0);
        const RunResult run = RunTool({"-q", dir / "info.wav", dir / "out.wav"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadAudio(dir / "out.wav", 16).info.frames, 3000);
    }
}

// With --json an error is one JSON object too (on stdout, or stderr when stdout carries the audio), with the
// same exit status; names that are not UTF-8 stay valid JSON.
TEST(HostJson, ErrorsAreObjectsAndNamesStayValid)
{
    TempDir dir;
    RunResult run = RunTool({"--json", dir / "none.wav", dir / "out.wav"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "{\"error\": \"No such file or directory\", \"file\": \"" + dir / "none.wav" + "\"}\n");
    EXPECT_EQ(run.err, "orvolimit: error: " + dir / "none.wav" + ": No such file or directory\n");

    run = RunTool({"--json", dir / "none.wav", "-"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("{\"error\": \"No such file or directory\""), std::string::npos) << run.err;

    // A Latin-1 name: the byte that is not UTF-8 becomes the lone surrogate U+DC00+byte; "é" in UTF-8 stays.
    const std::string latin = dir / "caf\xe9.wav";
    const std::string utf8 = dir / "caf\xc3\xa9.wav";
    WriteAudio(latin, WAV16, 2, 48000, Program(2 * 2000, 3));
    run = RunTool({"--json", latin, utf8});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\"input\": \"" + dir.Path() + "/caf\\udce9.wav\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"output\": \"" + utf8 + "\""), std::string::npos) << run.out;
    for (unsigned char c : run.out)
        EXPECT_TRUE(c >= 0x20 || c == '\n');
}

} // namespace
