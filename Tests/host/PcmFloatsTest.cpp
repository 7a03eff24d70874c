// orvolimit's own float conversions of 16- and 24-bit PCM against libsndfile's: every read pattern, and writes
// over full scale, the values around it, the rounding ties, infinities and values far beyond full scale; NaN,
// whose conversion libsndfile leaves to the processor, goes through libsndfile itself.
#include "SoundFiles.h"
#include "host/HostHarness.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace host_test;

int Subtype(int sampleBytes)
{
    return sampleBytes == 2 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24;
}

SNDFILE* OpenWav(const std::string& path, int mode, int sampleBytes, int channels)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | Subtype(sampleBytes);
    SNDFILE* file = sf_open(path.c_str(), mode, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    return file;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path, std::size_t size)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr);
    // Room for a few more samples than expected, a whole number of both widths (sf_read_raw reads whole ones).
    std::vector<std::uint8_t> bytes(size + 12);
    bytes.resize(static_cast<std::size_t>(sf_read_raw(file, bytes.data(), static_cast<sf_count_t>(bytes.size()))));
    sf_close(file);
    // libsndfile's raw reads give an odd-length data chunk's pad byte too.
    if (bytes.size() == size + 1) bytes.pop_back();
    return bytes;
}

// The first sample at which two equal-length runs of floats differ in their bits, or -1.
long FirstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
    }
    return -1;
}

TEST(PcmFloats, EveryPatternReadsAsLibsndfileReadsIt)
{
    TempDir dir;
    for (const int sampleBytes : {2, 3}) {
        SCOPED_TRACE(sampleBytes);
        // Every 16-bit pattern in stereo frames; every 24-bit one but the last in mono, an odd-length data chunk
        // (padded).
        const int channels = sampleBytes == 2 ? 2 : 1;
        const std::size_t patterns = (std::size_t{1} << (8 * sampleBytes)) - (sampleBytes == 3 ? 1 : 0);
        std::vector<std::uint8_t> bytes(patterns * sampleBytes);
        for (std::size_t p = 0; p < patterns; ++p) {
            for (int b = 0; b < sampleBytes; ++b)
                bytes[p * sampleBytes + b] = static_cast<std::uint8_t>(p >> (8 * b));
        }
        const std::string path = dir / ("all-" + std::to_string(sampleBytes) + ".wav");
        SNDFILE* out = OpenWav(path, SFM_WRITE, sampleBytes, channels);
        ASSERT_EQ(sf_write_raw(out, bytes.data(), static_cast<sf_count_t>(bytes.size())),
                  static_cast<sf_count_t>(bytes.size()));
        sf_close(out);

        SF_INFO info{};
        SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr);
        std::vector<float> expected(patterns);
        ASSERT_EQ(sf_read_float(in, expected.data(), static_cast<sf_count_t>(patterns)),
                  static_cast<sf_count_t>(patterns));
        sf_close(in);

        std::vector<float> decoded(patterns);
        orvo::DecodePcmFloats(bytes.data(), decoded.data(), static_cast<std::int64_t>(patterns), sampleBytes);
        EXPECT_EQ(FirstDifference(decoded, expected), -1);

        // The way the job reads them: in pieces, through the input file.
        orvo::InputFile input(path);
        std::vector<float> read(patterns);
        std::int64_t frames = 0;
        for (std::int64_t n; (n = input.Read(read.data() + frames * channels, 8191)) > 0;)
            frames += n;
        EXPECT_EQ(frames * channels, static_cast<std::int64_t>(patterns));
        EXPECT_EQ(FirstDifference(read, expected), -1);
    }
}

// Full scale and the float steps around it, the rounding ties of both widths (and the floats beside them) near
// zero and near full scale, infinities, the largest and smallest floats, and random floats of every exponent.
std::vector<float> WriteCases()
{
    std::vector<float> values;
    auto around = [&](float x) {
        values.push_back(x);
        values.push_back(std::nextafter(x, -INFINITY));
        values.push_back(std::nextafter(x, INFINITY));
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const float x : {0.0f, 1.0f, 2.0f, 1.5f, 4.0f, 1e10f, inf, std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min()}) {
        around(x);
        around(-x);
    }
    for (int k = -32770; k <= 32770; ++k) {
        around(static_cast<float>(k) / 32768.0f);
        around((static_cast<float>(k) + 0.5f) / 32768.0f);
    }
    const float lsb24 = std::ldexp(1.0f, -23);
    const float tie31 = std::ldexp(1.0f, -31);
    for (int n = -70000; n <= 70000; ++n)
        around((static_cast<float>(n) + 0.5f) * tie31);
    for (int j = -4096; j <= 4096; ++j) {
        around(1.0f + static_cast<float>(j) * lsb24 * 0.5f);
        around(-1.0f + static_cast<float>(j) * lsb24 * 0.5f);
        around((static_cast<float>(j) + 0.5f) * lsb24);
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<float> nearScale(-1.1f, 1.1f);
    for (int i = 0; i < 1000000; ++i) {
        values.push_back(nearScale(random));
        const auto bits = static_cast<std::uint32_t>(random());
        float x;
        std::memcpy(&x, &bits, sizeof(x));
        if (!std::isnan(x)) values.push_back(x);
    }
    return values;
}

// What libsndfile writes of values to a 16- or 24-bit WAV with clipping on, as orvolimit opens its outputs.
std::vector<std::uint8_t> LibsndfileWrites(const std::string& path, const std::vector<float>& values, int sampleBytes)
{
    SNDFILE* out = OpenWav(path, SFM_WRITE, sampleBytes, 1);
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    EXPECT_EQ(sf_write_float(out, values.data(), static_cast<sf_count_t>(values.size())),
              static_cast<sf_count_t>(values.size()));
    sf_close(out);
    return ReadBytes(path, values.size() * sampleBytes);
}

TEST(PcmFloats, ClippedWritesEncodeAsLibsndfileDoes)
{
    TempDir dir;
    const std::vector<float> values = WriteCases();
    for (const int sampleBytes : {2, 3}) {
        SCOPED_TRACE(sampleBytes);
        const std::vector<std::uint8_t> expected =
            LibsndfileWrites(dir / ("ref-" + std::to_string(sampleBytes) + ".wav"), values, sampleBytes);
        ASSERT_EQ(expected.size(), values.size() * sampleBytes);
        std::vector<std::uint8_t> encoded(values.size() * sampleBytes);
        ASSERT_TRUE(orvo::EncodeClippedPcm(values.data(), encoded.data(), static_cast<std::int64_t>(values.size()),
                                           sampleBytes));
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::memcmp(&encoded[i * sampleBytes], &expected[i * sampleBytes], sampleBytes) != 0) {
                ADD_FAILURE() << "value " << values[i] << " (" << std::hexfloat << values[i] << ") at " << i;
                break;
            }
        }
    }
}

TEST(PcmFloats, OutputFileWritesWhatLibsndfileWritesNaNIncluded)
{
    TempDir dir;
    std::vector<float> values = WriteCases();
    values.resize(200000);
    // NaN in one piece of the middle, with a payload and both signs.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    values[100001] = nan;
    values[100002] = -nan;
    values[100003] = std::nanf("5");
    for (const int sampleBytes : {2, 3}) {
        SCOPED_TRACE(sampleBytes);
        const std::vector<std::uint8_t> expected =
            LibsndfileWrites(dir / ("ref-" + std::to_string(sampleBytes) + ".wav"), values, sampleBytes);
        const std::string path = dir / ("out-" + std::to_string(sampleBytes) + ".wav");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | Subtype(sampleBytes);
        orvo::OutputFile output(orvo::ResolveOutput(nullptr, path, true), info);
        for (std::size_t at = 0; at < values.size(); at += 8192)
            output.Write(values.data() + at,
                         static_cast<std::int64_t>(std::min<std::size_t>(8192, values.size() - at)));
        output.Commit();
        EXPECT_EQ(ReadBytes(path, values.size() * sampleBytes), expected);
    }
}

} // namespace
