// orvolimit on files the tests make: each sample path against the library run directly, bypass, output
// formats and the --json summary.
#include "host/HostHarness.h"
#include "support/Signals.h"

#include <OrvoLimiter.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

using namespace host_test;

namespace {

constexpr int WAV32 = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
constexpr int WAVDOUBLE = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
constexpr int WAVU8 = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
constexpr int FLAC16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int FLAC24 = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;

// Hot, dense material (peaks far above full scale, clipped in integer files) so that the limiter works hard.
std::vector<float> MakeInput(std::size_t frames, int channels, std::uint32_t seed)
{
    return Program(frames * static_cast<std::size_t>(channels), seed);
}

struct PathCase {
    const char* name;
    int inputFormat;
    int channels;
    int rate;
    std::size_t frames;
    std::vector<std::string> options;
    int bits; // the library path the run must take
    int outputFormat;
    const char* outputName;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class SamplePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(SamplePathTest, OutputEqualsTheLibraryRunDirectly)
{
    const PathCase& c = GetParam();
    TempDir dir;
    const std::string input = dir / "in.audio";
    const std::string output = dir / c.outputName;
    WriteAudio(input, c.inputFormat, c.channels, c.rate, MakeInput(c.frames, c.channels, 7));

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {input, output});
    const RunResult run = RunTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Not a terminal: no progress output; a summary on stdout.
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("output peak"), std::string::npos) << run.out;

    const bool raw = std::find(args.begin(), args.end(), "--raw") != args.end();
    const Audio source = ReadAudio(input, c.bits);
    const auto expected = FromStereo(
        LimitDirect(ToStereo(source.samples, c.channels, c.bits), c.bits, c.rate, raw, false), c.channels, c.bits);
    const Audio result = ReadAudio(output, c.bits);
    EXPECT_EQ(result.info.format, c.outputFormat);
    EXPECT_EQ(result.info.channels, c.channels);
    EXPECT_EQ(result.info.samplerate, c.rate);
    EXPECT_EQ(result.info.frames, static_cast<sf_count_t>(c.frames));
    EXPECT_EQ(FirstDifference(result.samples, expected), -1);
    // The limiter must actually have changed the audio, or the comparison proves little.
    EXPECT_NE(FirstDifference(result.samples, source.samples), -1);
}

// 20000 frames cross the host's read blocks and the library's 1024-frame calls, 60000 frames also reuse its
// pool of blocks; 50 frames are shorter than the latency.
INSTANTIATE_TEST_SUITE_P(
    Host, SamplePathTest,
    testing::Values(
        PathCase{"Wav16", WAV16, 2, 48000, 60000, {}, 16, WAV16, "out.wav"},
        PathCase{"Wav16Raw", WAV16, 2, 48000, 20000, {"--raw"}, 16, WAV16, "out.wav"},
        PathCase{"Wav24", WAV24, 2, 48000, 60000, {}, 24, WAV24, "out.wav"},
        PathCase{"Wav24Raw", WAV24, 2, 96000, 20000, {"--raw"}, 24, WAV24, "out.wav"},
        PathCase{"Wav24Short", WAV24, 2, 48000, 50, {}, 24, WAV24, "out.wav"},
        PathCase{"WavFloat", WAVFLOAT, 2, 44100, 20000, {}, 32, WAVFLOAT, "out.wav"},
        PathCase{"Mono16", WAV16, 1, 48000, 20000, {}, 16, WAV16, "out.wav"},
        PathCase{"Mono24Raw", WAV24, 1, 48000, 20000, {"--raw"}, 24, WAV24, "out.wav"},
        PathCase{"MonoFloat", WAVFLOAT, 1, 48000, 9000, {}, 32, WAVFLOAT, "out.wav"},
        PathCase{"Flac16", FLAC16, 2, 48000, 20000, {}, 16, FLAC16, "out.flac"},
        PathCase{"Flac24", FLAC24, 2, 44100, 20000, {}, 24, FLAC24, "out.flac"},
        PathCase{"Int32AsFloat", WAV32, 2, 48000, 20000, {"-b", "float"}, 32, WAVFLOAT, "out.wav"},
        PathCase{"DoubleAsFloat", WAVDOUBLE, 2, 48000, 20000, {"--sample-format", "float"}, 32, WAVFLOAT, "out.wav"},
        PathCase{"Unsigned8AsFloat", WAVU8, 2, 48000, 20000, {"-b", "float"}, 32, WAVFLOAT, "out.wav"},
        PathCase{"Wav24Forced16", WAV24, 2, 48000, 20000, {"--path", "16"}, 16, WAV24, "out.wav"},
        PathCase{
            "Wav16ForcedFloat", WAV16, 2, 48000, 20000, {"--path", "float", "-b", "float"}, 32, WAVFLOAT, "out.wav"},
        PathCase{"Float24Forced24", WAVFLOAT, 2, 48000, 20000, {"--path", "24", "-b", "24"}, 24, WAV24, "out.wav"}),
    [](const testing::TestParamInfo<PathCase>& param) { return std::string(param.param.name); });

// A pipe cannot tell its length: the whole stream is limited, and the WAV written without knowing its size in
// advance (as RF64 that shrinks back to WAV) still reads back as the same samples.
TEST(HostPipe, InputOfUnknownLengthIsLimitedWhole)
{
    TempDir dir;
    WriteAudio(dir / "source.wav", WAV24, 2, 48000, MakeInput(30000, 2, 13));
    const std::string bytes = ReadBytes(dir / "source.wav");
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
    int outFd = -1;
    int errFd = -1;
    const pid_t pid = StartTool({"-q", dir / "pipe.wav", dir / "out.wav"}, {}, &outFd, &errFd);
    const int pipe = open((dir / "pipe.wav").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    EXPECT_EQ(write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(pipe);
    const RunResult run = Wait(pid, outFd, errFd);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const Audio source = ReadAudio(dir / "source.wav", 24);
    const Audio result = ReadAudio(dir / "out.wav", 24);
    EXPECT_EQ(result.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    EXPECT_NE(result.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(result.info.frames, 30000);
    EXPECT_EQ(FirstDifference(result.samples, LimitDirect(source.samples, 24, 48000, false, false)), -1);
}

// Bypassed, the samples come back unchanged: integer files byte for byte, float to the bit.
TEST(HostBypass, ReturnsTheInputSamples)
{
    struct Case {
        int format;
        int channels;
        int bits;
        const char* name;
        bool raw;
    };
    const Case cases[] = {
        {WAV16, 2, 16, "out.wav", false},   {WAV24, 2, 24, "out.wav", false},    {WAV24, 1, 24, "out.wav", true},
        {FLAC24, 2, 24, "out.flac", false}, {WAVFLOAT, 2, 32, "out.wav", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " channels " + std::to_string(c.channels));
        TempDir dir;
        WriteAudio(dir / "in", c.format, c.channels, 48000, MakeInput(5000, c.channels, 3));
        std::vector<std::string> args = {"--bypass", "-q", dir / "in", dir / c.name};
        if (c.raw) args.push_back("--raw");
        const RunResult run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const Audio source = ReadAudio(dir / "in", c.bits);
        const Audio result = ReadAudio(dir / c.name, c.bits);
        EXPECT_EQ(result.info.format, c.format);
        EXPECT_EQ(FirstDifference(result.samples, source.samples), -1);
    }
}

// Which container and sample format the output gets, from options, extension and the input.
TEST(HostOutputFormat, FollowsOptionsExtensionAndInput)
{
    struct Case {
        int inputFormat;
        const char* outputName;
        std::vector<std::string> options;
        int expectedFormat; // 0: refused
        const char* message;
    };
    const Case cases[] = {
        {WAV24, "out.flac", {}, FLAC24, ""},
        {WAVFLOAT, "out.flac", {}, FLAC24, ""}, // FLAC holds no float: the nearest it does
        {WAV16, "out.aiff", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, ""},
        {WAV24, "out.wav", {"-b", "16"}, WAV16, ""},
        {WAV16, "out.wav", {"-b", "24"}, WAV24, ""},
        {WAV16, "out.bin", {"-t", "flac"}, FLAC16, ""},
        {WAV16, "out.bin", {}, WAV16, ""}, // no known extension: the input's container
        {FLAC16, "out.wav", {"--sample-format", "float"}, WAVFLOAT, ""},
        {WAV16, "out.flac", {"-b", "float"}, 0, "out.flac: FLAC cannot hold 32-bit float samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputName);
        TempDir dir;
        WriteAudio(dir / "in.wav", c.inputFormat, 2, 48000, MakeInput(3000, 2, 5));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-q", dir / "in.wav", dir / c.outputName});
        const RunResult run = RunTool(args);
        if (c.expectedFormat == 0) {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in.wav"});
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadAudio(dir / c.outputName, 32).info.format, c.expectedFormat);
    }
}

// A strict reader for the flat JSON object the tool prints: strings, numbers, true, false, null. Strings must be
// valid UTF-8 with JSON's escapes only; they are decoded to the bytes they name, a lone \udc80-\udcff giving
// back the byte that was not UTF-8 (Python's surrogateescape).
class FlatJson {
  public:
    explicit FlatJson(const std::string& text) : text_(text) {}

    std::optional<std::map<std::string, std::string>> Parse()
    {
        std::map<std::string, std::string> fields;
        if (!Take('{')) return std::nullopt;
        if (Take('}')) return End() ? std::optional(fields) : std::nullopt;
        do {
            std::string key;
            std::string value;
            if (!String(&key) || !Take(':') || !Value(&value) || fields.count(key) != 0) return std::nullopt;
            fields[key] = value;
        } while (Take(','));
        if (!Take('}') || !End()) return std::nullopt;
        return fields;
    }

  private:
    void Space()
    {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }
    bool Take(char c)
    {
        Space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool End()
    {
        Space();
        return pos_ == text_.size();
    }
    static void PutUtf8(std::string* out, unsigned cp)
    {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xc0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xe0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    bool Hex4(unsigned* cp)
    {
        if (pos_ + 4 > text_.size()) return false;
        *cp = 0;
        for (int i = 0; i < 4; ++i) {
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (!std::isxdigit(c)) return false;
            *cp = *cp * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    }
    // One raw UTF-8 sequence, checked as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
    bool Utf8(std::string* out)
    {
        const auto lead = static_cast<unsigned char>(text_[pos_]);
        const int extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
        if (lead < 0xc2 || lead > 0xf4 || pos_ + static_cast<std::size_t>(extra) >= text_.size()) return false;
        unsigned cp = lead & (0x3fu >> extra);
        for (int i = 1; i <= extra; ++i) {
            const auto c = static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]);
            if ((c & 0xc0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3fu);
        }
        const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
        out->append(text_, pos_, static_cast<std::size_t>(extra) + 1);
        pos_ += static_cast<std::size_t>(extra) + 1;
        return true;
    }
    bool String(std::string* out)
    {
        static const std::string escapes = "\"\\/bfnrt";
        static const std::string meanings = "\"\\/\b\f\n\r\t";
        if (!Take('"')) return false;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!Utf8(out)) return false;
                continue;
            }
            ++pos_;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char escape = text_[pos_++];
            if (escape != 'u') {
                const std::size_t at = escapes.find(escape);
                if (at == std::string::npos) return false;
                *out += meanings[at];
                continue;
            }
            unsigned cp = 0;
            if (!Hex4(&cp)) return false;
            if (cp >= 0xd800 && cp <= 0xdbff) {
                unsigned low = 0;
                if (text_.compare(pos_, 2, "\\u") != 0) return false;
                pos_ += 2;
                if (!Hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
                PutUtf8(out, 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
            } else if (cp >= 0xdc80 && cp <= 0xdcff) {
                *out += static_cast<char>(cp - 0xdc00);
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                return false;
            } else {
                PutUtf8(out, cp);
            }
        }
        return Take('"');
    }
    bool Value(std::string* out)
    {
        Space();
        if (pos_ < text_.size() && text_[pos_] == '"') return String(out);
        for (const char* word : {"true", "false", "null"}) {
            if (text_.compare(pos_, std::strlen(word), word) == 0) {
                pos_ += std::strlen(word);
                *out = word;
                return true;
            }
        }
        // -?digits[.digits][e[+-]digits], as JSON allows.
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
            return pos_ > from;
        };
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (!digits()) return false;
        if (pos_ < text_.size() && text_[pos_] == '.' && (++pos_, !digits())) return false;
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        *out = text_.substr(start, pos_ - start);
        return true;
    }

    std::string text_;
    std::size_t pos_ = 0;
};

double PeakDb(const Audio& audio)
{
    const auto* samples = reinterpret_cast<const float*>(audio.samples.data());
    float peak = 0.0f;
    for (std::size_t i = 0; i < audio.samples.size() / 4; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return 20.0 * std::log10(static_cast<double>(peak));
}

TEST(HostJson, IsOneObjectWithTheRunsFigures)
{
    TempDir dir;
    const int frames = 50000;
    // Quiet lead-in, then loud material: the peaks and the reduction come from known samples.
    std::vector<float> samples = MakeInput(frames, 2, 11);
    for (int i = 0; i < 2 * 5000; ++i)
        samples[static_cast<std::size_t>(i)] *= 0.1f;
    WriteAudio(dir / "in.wav", WAV24, 2, 44100, samples);
    const RunResult run = RunTool({"--json", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    const auto json = FlatJson(run.out).Parse();
    ASSERT_TRUE(json.has_value()) << run.out;
    auto number = [&](const char* key) { return std::stod(json->at(key)); };

    EXPECT_EQ(json->at("sample_path"), "24");
    EXPECT_EQ(json->at("bypass"), "false");
    EXPECT_EQ(json->at("latency_compensated"), "true");
    EXPECT_EQ(json->at("frames"), std::to_string(frames));
    EXPECT_EQ(json->at("sample_rate"), "44100");
    EXPECT_EQ(json->at("channels"), "2");
    EXPECT_EQ(json->at("output"), dir / "out.wav");
    EXPECT_NEAR(number("duration_seconds"), frames / 44100.0, 1e-5);

    const Audio in = ReadAudio(dir / "in.wav", 32);
    const Audio out = ReadAudio(dir / "out.wav", 32);
    EXPECT_NEAR(number("input_peak_dbfs"), PeakDb(in), 1e-4);
    EXPECT_NEAR(number("output_peak_dbfs"), PeakDb(out), 1e-4);

    // The largest fall of the output below the input raised by the gain the library gives quiet audio (its
    // input gain, as the smoothing settles on it), where the input is above -40 dBFS.
    const std::vector<float> quiet(2 * 8192, 1.0f / 1024.0f);
    std::vector<std::uint8_t> quietBytes(quiet.size() * 4);
    std::memcpy(quietBytes.data(), quiet.data(), quietBytes.size());
    const std::vector<std::uint8_t> settled = LimitDirect(quietBytes, 32, 48000, true, false);
    float last = 0.0f;
    std::memcpy(&last, settled.data() + settled.size() - 4, 4);
    const double idleGain = last * 1024.0;
    EXPECT_NEAR(20.0 * std::log10(idleGain), 4.0, 0.01);
    const auto* x = reinterpret_cast<const float*>(in.samples.data());
    const auto* y = reinterpret_cast<const float*>(out.samples.data());
    double reduction = 0.0;
    for (std::size_t i = 0; i < in.samples.size() / 4; ++i) {
        if (std::fabs(x[i]) >= 0.01f && y[i] != 0.0f)
            reduction = std::max(reduction, 20.0 * std::log10(idleGain * std::fabs(x[i] / y[i])));
    }
    EXPECT_GT(reduction, 1.0);
    EXPECT_NEAR(number("max_gain_reduction_db"), reduction, 1e-3);
    EXPECT_GT(number("speed_x_realtime"), 0.0);
}

TEST(HostJson, SilenceHasNoPeakAndBypassNoReduction)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 1, 48000, std::vector<float>(4000, 0.0f));
    const RunResult run = RunTool({"--json", "--bypass", "--raw", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto json = FlatJson(run.out).Parse();
    ASSERT_TRUE(json.has_value()) << run.out;
    EXPECT_EQ(json->at("input_peak_dbfs"), "null");
    EXPECT_EQ(json->at("output_peak_dbfs"), "null");
    EXPECT_EQ(json->at("max_gain_reduction_db"), "0");
    EXPECT_EQ(json->at("bypass"), "true");
    EXPECT_EQ(json->at("latency_compensated"), "false");
    EXPECT_EQ(json->at("channels"), "1");
}

// The integer paths clamp the limited signal at +-0.99 of full scale: +-32439 and +-8304722 as written. The
// summary counts the output samples on those values, apart from those at full scale of the output format; the
// float path and a bypassed run clamp nothing, whatever values the audio holds.
TEST(HostLevels, ClampedSamplesAreThoseTheLibraryHeldAtItsIntegerClamp)
{
    struct Case {
        const char* name;
        int format;
        int channels;
        std::vector<std::string> options;
        int bits;           // the path's samples, as ReadAudio gives them
        std::int32_t clamp; // 0: none expected
        bool clampLine;     // the summary names the integer clamp
    };
    const Case cases[] = {
        {"16-bit", WAV16, 2, {}, 16, 32439, true},   {"16-bit mono", WAV16, 1, {}, 16, 32439, true},
        {"24-bit", WAV24, 2, {}, 24, 8304722, true}, {"16-bit into float", WAV16, 2, {"-b", "float"}, 16, 32439, true},
        {"float", WAVFLOAT, 2, {}, 32, 0, false},    {"16-bit bypassed", WAV16, 2, {"--bypass"}, 16, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<float> samples = MakeInput(30000, c.channels, 5);
        // Values on the clamp in the input itself: a bypassed run passes them through unclamped.
        for (std::size_t i = 0; i < 200; ++i)
            samples[i * 7] = (i % 2 == 0 ? 32439.0f : -32439.0f) / 32768.0f;
        WriteAudio(dir / "in.wav", c.format, c.channels, 48000, samples);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--json", dir / "in.wav", dir / "out.wav"});
        const RunResult run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto json = FlatJson(run.out).Parse();
        ASSERT_TRUE(json.has_value()) << run.out;
        const long long reported = std::stoll(json->at("clamped_samples"));
        EXPECT_EQ(json->count("clipped_samples"), 1u);

        const Audio out = ReadAudio(dir / "out.wav", c.bits == 32 ? 32 : c.bits);
        long long onClamp = 0;
        std::int32_t loudest = 0;
        for (std::size_t i = 0; c.clamp != 0 && i < out.samples.size() / (c.bits / 8); ++i) {
            std::int32_t v = 0;
            if (c.bits == 16) {
                std::int16_t s16;
                std::memcpy(&s16, out.samples.data() + 2 * i, 2);
                v = s16;
            } else {
                const std::uint8_t* b = out.samples.data() + 3 * i;
                v = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0] << 8 | b[1] << 16 | b[2] << 24)) >> 8;
            }
            onClamp += (v == c.clamp) | (v == -c.clamp);
            loudest = std::max(loudest, std::abs(v));
        }
        if (c.clamp != 0) {
            // Loud material: the clamp is reached, and nothing is written beyond it.
            EXPECT_GT(onClamp, 10);
            EXPECT_EQ(loudest, c.clamp);
        }
        EXPECT_EQ(reported, onClamp);

        args.erase(std::find(args.begin(), args.end(), "--json"));
        args.insert(args.begin(), "-f");
        const RunResult summary = RunTool(args);
        ASSERT_EQ(summary.exitCode, 0) << summary.err;
        EXPECT_EQ(summary.out.find("integer clamp   " + std::to_string(onClamp) + " samples held at +-0.99") !=
                      std::string::npos,
                  c.clampLine)
            << summary.out;
    }
}

// No option sets the fixed tuning; one that looks like it says so, rather than only that it was not expected.
TEST(HostCommandLine, TuningOptionsAreRefusedAsFixed)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, MakeInput(100, 2, 1));
    const std::vector<std::vector<std::string>> tries = {{"--ceiling", "-1"},   {"--threshold=-3"},   {"--gain", "2"},
                                                         {"--limit", "-1"},     {"--release", "50"},  {"--attack=1"},
                                                         {"--lookahead", "64"}, {"--input-gain", "0"}};
    for (const auto& options : tries) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = options;
        args.insert(args.end(), {dir / "in.wav", dir / "out.wav"});
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(options[0].substr(0, options[0].find('=')) + ": the limiter's tuning is fixed"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(Exists(dir / "out.wav"));
    }
    const RunResult other = RunTool({"--bogus", dir / "in.wav", dir / "out.wav"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err.find("tuning"), std::string::npos) << other.err;
    EXPECT_NE(other.err.find("--bogus"), std::string::npos) << other.err;
}

// The warnings printed on stderr are in the JSON object too, as one text.
TEST(HostJson, CarriesTheWarnings)
{
    TempDir dir;
    WriteAudio(dir / "in.wav", WAV16, 2, 48000, MakeInput(4800, 2, 3));
    const RunResult plain = RunTool({"--json", dir / "in.wav", dir / "plain.wav"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(FlatJson(plain.out).Parse().value().at("warnings"), "");
    const RunResult warned = RunTool({"--json", "-t", "flac", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(warned.exitCode, 0) << warned.err;
    const auto json = FlatJson(warned.out).Parse();
    ASSERT_TRUE(json.has_value()) << warned.out;
    ASSERT_NE(warned.err, "");
    EXPECT_NE(json->at("warnings"), "");
    EXPECT_NE(warned.err.find(json->at("warnings")), std::string::npos) << warned.err;
}

TEST(HostDemo, IsLoudStereo24BitAndGetsLimited)
{
    TempDir dir;
    ASSERT_EQ(RunTool({"-q", "--make-demo", dir / "demo.wav"}).exitCode, 0);
    const Audio demo = ReadAudio(dir / "demo.wav", 32);
    EXPECT_EQ(demo.info.format, WAV24);
    EXPECT_EQ(demo.info.channels, 2);
    EXPECT_EQ(demo.info.samplerate, 48000);
    EXPECT_GT(PeakDb(demo), -0.5);
    const RunResult run = RunTool({"--json", dir / "demo.wav", dir / "out.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto json = FlatJson(run.out).Parse();
    ASSERT_TRUE(json.has_value());
    EXPECT_GT(std::stod(json->at("max_gain_reduction_db")), 2.0);
}

// Other tools and scripts rely on these option names and on the documented exit statuses.
TEST(HostCommandLine, HelpNamesTheOptionsAndExitStatusesAndVersionTheRelease)
{
    const RunResult help = RunTool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text : {"--path",
                             "--raw",
                             "--bypass",
                             "--force",
                             "--quiet",
                             "--json",
                             "--container",
                             "--sample-format",
                             "--quality",
                             "--make-demo",
                             "opus",
                             "0 success, 1 bad command line, 2 file or processing",
                             "permissions the umask gives",
                             "keeps its mode",
                             "written into directly",
                             "./-",
                             "Tuning: fixed in the library",
                             "-0.848 dBFS",
                             "can pass 0 dBFS",
                             "+-0.99 of full scale",
                             "clamped_samples",
                             "clipped_samples"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    const RunResult version = RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("orvolimit " + std::to_string(ORVO_VERSION_MAJOR) + "." +
                                    std::to_string(ORVO_VERSION_MINOR) + "." + std::to_string(ORVO_VERSION_PATCH),
                                0),
              0u)
        << version.out;
}

// Names JSON cannot hold as they are: every line the tool prints for a file of that name limited, for one that is
// missing and for a batch, is valid JSON to the strict reader and gives the names back byte for byte.
TEST(HostJson, AwkwardNamesStayValidAndComeBackExactly)
{
    const std::string names[] = {
        "quote\"d",
        "back\\slash",
        "tab\there",
        "new\nline",
        "ctl\x01\x1f",
        "del\x7f",
        "caf\xe9",
        "\xff\xfe",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
        "cut\xe2\x82",
        "overlong\xc0\xaf",
        "overlong\xe0\x80\xaf",
        "overlong\xf0\x80\x80\xaf",
        "past\xf4\x90\x80\x80",
        "surrogate\xed\xa0\x80",
        "\\u0041",
        "%s%n",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        TempDir dir;
        // Names that end in the awkward bytes (a sequence cut short at the very end).
        const std::string in = dir / name;
        const std::string out = dir / ("out-" + name + ".wav");
        const std::string missing = dir / ("missing " + name);
        WriteAudio(in, WAV16, 2, 48000, Program(2 * 2000, 3));
        ASSERT_EQ(mkdir((dir / "batch").c_str(), 0755), 0);
        const struct {
            std::vector<std::string> args;
            int status;
            std::vector<std::pair<std::string, std::string>> fields; // in every line but the totals
        } runs[] = {
            {{"--json", in, out}, 0, {{"input", in}, {"output", out}}},
            {{"--json", missing, out + "2"}, 2, {{"file", missing}}},
            {{"--json", in, "-o", dir / "batch"}, 0, {{"input", in}, {"output", dir / ("batch/" + name)}}},
        };
        for (const auto& run : runs) {
            const RunResult result = RunTool(run.args);
            EXPECT_EQ(result.exitCode, run.status) << result.err;
            ASSERT_FALSE(result.out.empty()) << result.err;
            std::size_t start = 0;
            for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string line = result.out.substr(start, end - start);
                const auto json = FlatJson(line).Parse();
                ASSERT_TRUE(json.has_value()) << line;
                if (json->count("totals") != 0) continue;
                for (const auto& [key, want] : run.fields) {
                    ASSERT_EQ(json->count(key), 1u) << line;
                    EXPECT_EQ(json->at(key), want) << line;
                }
            }
            EXPECT_EQ(start, result.out.size()) << "the last line has no newline";
        }
    }
}

} // namespace
