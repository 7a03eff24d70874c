// The front-end layer's sample codecs against the library's own transport formats (transport/SampleFormats.h, the
// bytes Process reads and writes), bit for bit over every integer value; their clamp against what a loud signal
// comes out at through Process; and the float conversions at full scale, beyond it and on NaN.
#include "support/Signals.h"
#include "transport/SampleFormats.h"

#include <OrvoFrontEnd.h>
#include <OrvoLimiter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using orvo::frontend::Float32Codec;
using orvo::frontend::Int16Codec;
using orvo::frontend::Int24LsbCodec;
using orvo::frontend::Int24MsbCodec;

TEST(Codecs, Int16IsTheLibrarysSixteenBitFormatForEveryValue)
{
    for (std::int32_t v = -32768; v <= 32767; ++v) {
        std::uint8_t ours[2] = {0xAA, 0xAA};
        std::uint8_t library[2] = {0x55, 0x55};
        Int16Codec::Encode(ours, static_cast<std::int16_t>(v));
        Pcm16Bits::Write(library, v);
        ASSERT_EQ(ours[0], library[0]) << v;
        ASSERT_EQ(ours[1], library[1]) << v;
        ASSERT_EQ(Int16Codec::Decode(ours), Pcm16Bits::Read(ours)) << v;
        ASSERT_EQ(Int16Codec::Decode(ours), v);
    }
}

// Every 24-bit pattern, read as the library reads it, and written from the top of an int with any low byte (which
// both drop).
TEST(Codecs, Int24MsbIsTheLibrarysTwentyFourBitFormatForEveryValue)
{
    for (std::uint32_t pattern = 0; pattern < (1u << 24); ++pattern) {
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(pattern), static_cast<std::uint8_t>(pattern >> 8),
                                       static_cast<std::uint8_t>(pattern >> 16)};
        const std::int32_t value = Int24MsbCodec::Decode(bytes);
        ASSERT_EQ(value, Pcm24Bits::Read(bytes)) << pattern;
        ASSERT_EQ(value & 0xFF, 0);
        const std::int32_t withLowByte = value | static_cast<std::int32_t>(pattern * 2654435761u >> 24);
        std::uint8_t ours[3] = {};
        std::uint8_t library[3] = {};
        Int24MsbCodec::Encode(ours, withLowByte);
        Pcm24Bits::Write(library, withLowByte);
        ASSERT_TRUE(std::equal(ours, ours + 3, library)) << pattern;
        ASSERT_TRUE(std::equal(ours, ours + 3, bytes)) << pattern;
        // numpy's int32 holding the value: the same bytes, the value itself back.
        ASSERT_EQ(Int24LsbCodec::Decode(bytes), value / 256) << pattern;
        std::uint8_t low[3] = {};
        Int24LsbCodec::Encode(low, value / 256);
        ASSERT_TRUE(std::equal(low, low + 3, bytes)) << pattern;
    }
}

// The library takes 16 and 24 bits little-endian on every processor, whatever the file's or the host's order.
TEST(Codecs, IntegerBytesAreLittleEndian)
{
    struct Case {
        std::array<std::uint8_t, 3> bytes;
        std::int32_t int16; // the first two bytes
        std::int32_t int24;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00}, 0, 0},
        {{0xFF, 0x7F, 0x7F}, 32767, 0x7F7FFF},
        {{0x00, 0x80, 0x80}, -32768, -8388608 + 0x8000},
        {{0x01, 0x80, 0xFF}, -32767, -32767},
        {{0xFF, 0xFF, 0xFF}, -1, -1},
        {{0x56, 0x34, 0x12}, 0x3456, 0x123456},
        {{0xFF, 0xFF, 0x7F}, -1, 8388607},
        {{0x00, 0x00, 0x80}, 0, -8388608},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Int16Codec::Decode(c.bytes.data()), c.int16);
        EXPECT_EQ(Int24LsbCodec::Decode(c.bytes.data()), c.int24);
        EXPECT_EQ(Int24MsbCodec::Decode(c.bytes.data()),
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(c.int24) << 8));
        std::array<std::uint8_t, 3> out = {};
        Int24LsbCodec::Encode(out.data(), c.int24);
        EXPECT_EQ(out, c.bytes);
        std::array<std::uint8_t, 2> out16 = {};
        Int16Codec::Encode(out16.data(), static_cast<std::int16_t>(c.int16));
        EXPECT_EQ(out16[0], c.bytes[0]);
        EXPECT_EQ(out16[1], c.bytes[1]);
    }
}

// Floats pass in the processor's own order, every bit pattern (NaNs with their payload, infinities, subnormals)
// as it is, as the library reads it.
TEST(Codecs, FloatCarriesEveryBitPattern)
{
    const std::uint32_t patterns[] = {0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x7F800000u, 0xFF800000u,
                                      0x7FC00000u, 0x7F800001u, 0xFFC00001u, 0x00000001u, 0x807FFFFFu, 0x7F7FFFFFu};
    for (const std::uint32_t pattern : patterns) {
        std::uint8_t at[4] = {};
        Float32Codec::Encode(at, FromBits(pattern));
        EXPECT_EQ(Bits(Float32Format::ReadBypassed(at)), pattern);
        EXPECT_EQ(Bits(Float32Codec::Decode(at)), pattern);
        EXPECT_EQ(Bits(Float32Codec::ToFloat(Float32Codec::FromFloat(FromBits(pattern)))), pattern);
    }
}

// The host's float view of the library's 24-bit samples is the library's own: the same scale, the same bits.
TEST(Codecs, Int24MsbScalesAsTheLibraryReads)
{
    for (std::uint32_t pattern = 0; pattern < (1u << 24); pattern += 97) {
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(pattern), static_cast<std::uint8_t>(pattern >> 8),
                                       static_cast<std::uint8_t>(pattern >> 16)};
        ASSERT_EQ(Bits(Int24MsbCodec::ToFloat(Int24MsbCodec::Decode(bytes))), Bits(Pcm24Format::ReadLimited(bytes)));
    }
}

// What the library writes for limited output far beyond full scale is each codec's clamp, and its level is the
// clamp at full scale 1.0.
TEST(Codecs, ClampIsWhereTheLibraryHoldsLimitedOutput)
{
    for (const float source : {2.0f, 0.995f, -0.995f, -2.0f}) {
        const std::int32_t sign = source > 0.0f ? 1 : -1;
        std::uint8_t at16[2] = {};
        Pcm16Format::WriteLimited(at16, source, 1.0f, Pcm16Bits::FULL_SCALE);
        EXPECT_EQ(Int16Codec::Decode(at16), sign * Int16Codec::CLAMP) << source;
        std::uint8_t at24[3] = {};
        Pcm24Format::WriteLimited(at24, source, 1.0f, Pcm24Bits::FULL_SCALE);
        EXPECT_EQ(Int24MsbCodec::Decode(at24), sign * Int24MsbCodec::CLAMP) << source;
        EXPECT_EQ(Int24LsbCodec::Decode(at24), sign * Int24LsbCodec::CLAMP) << source;
    }
    EXPECT_EQ(Int16Codec::CLAMP_LEVEL, static_cast<double>(Int16Codec::ToFloat(Int16Codec::CLAMP)));
    EXPECT_EQ(Int24MsbCodec::CLAMP_LEVEL, static_cast<double>(Int24MsbCodec::ToFloat(Int24MsbCodec::CLAMP)));
    EXPECT_EQ(Int24LsbCodec::CLAMP_LEVEL, Int24MsbCodec::CLAMP_LEVEL);
    EXPECT_EQ(Float32Codec::CLAMP_LEVEL, 0.0);
}

// The same through Process: a square wave far above full scale on a fresh instance, read back with the codec,
// sits on the clamp and never beyond it.
template <class Codec> void ExpectProcessStopsAtClamp()
{
    constexpr std::uint32_t FRAMES = 1024;
    LimiterEffect* instance = InitEffect(Codec::BITS, 2, 1, 48000);
    ASSERT_NE(instance, nullptr);
    std::vector<std::uint8_t> buffer(FRAMES * 2 * Codec::BYTES);
    typename Codec::Sample highest = 0;
    typename Codec::Sample lowest = 0;
    for (int call = 0; call < 48; ++call) {
        for (std::uint32_t i = 0; i < FRAMES * 2; ++i) {
            const float x = (i / 64) % 2 != 0 ? 1.0f : -1.0f;
            Codec::Encode(buffer.data() + i * Codec::BYTES, Codec::FromFloat(x));
        }
        ASSERT_EQ(Process(buffer.data(), buffer.data(), instance, FRAMES), RESULT_OK);
        for (std::uint32_t i = 0; i < FRAMES * 2; ++i) {
            const auto v = Codec::Decode(buffer.data() + i * Codec::BYTES);
            highest = std::max(highest, v);
            lowest = std::min(lowest, v);
        }
    }
    Deallocate(instance);
    EXPECT_EQ(highest, Codec::CLAMP);
    EXPECT_EQ(lowest, -Codec::CLAMP);
}

TEST(Codecs, ProcessStopsAtTheClamp)
{
    ExpectProcessStopsAtClamp<Int16Codec>();
    ExpectProcessStopsAtClamp<Int24MsbCodec>();
    ExpectProcessStopsAtClamp<Int24LsbCodec>();
}

// A float at full scale 1.0 into each integer codec: rounded to nearest, clipped at full scale, NaN silent.
TEST(Codecs, FromFloatRoundsAndClipsAtTheEdges)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        std::int32_t int16;
        std::int32_t int24; // the value; the Msb codec holds it times 256
    };
    const Case cases[] = {
        {0.0f, 0, 0},
        {-0.0f, 0, 0},
        {1.0f, 32767, 8388607},
        {-1.0f, -32768, -8388608},
        {2.0f, 32767, 8388607},
        {-2.0f, -32768, -8388608},
        {inf, 32767, 8388607},
        {-inf, -32768, -8388608},
        {nan, 0, 0},
        {0.5f, 16384, 4194304},
        {32766.5f / 32768.0f, 32766, 8388224}, // a tie: to even
        {1.5f / 32768.0f, 2, 384},
        {-1.5f / 32768.0f, -2, -384},
        {1.0e-30f, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Int16Codec::FromFloat(c.x), c.int16) << c.x;
        EXPECT_EQ(Int24LsbCodec::FromFloat(c.x), c.int24) << c.x;
        EXPECT_EQ(Int24MsbCodec::FromFloat(c.x), static_cast<std::int32_t>(static_cast<std::uint32_t>(c.int24) << 8))
            << c.x;
    }
}

// Every integer value survives the float view and back, and every byte pattern survives decoding and encoding.
TEST(Codecs, EveryValueRoundTrips)
{
    for (std::int32_t v = -32768; v <= 32767; ++v) {
        const auto sample = static_cast<std::int16_t>(v);
        ASSERT_EQ(Int16Codec::FromFloat(Int16Codec::ToFloat(sample)), sample);
    }
    for (std::int32_t v = -8388608; v <= 8388607; ++v) {
        ASSERT_EQ(Int24LsbCodec::FromFloat(Int24LsbCodec::ToFloat(v)), v);
        ASSERT_EQ(Int24MsbCodec::FromFloat(Int24MsbCodec::ToFloat(v * 256)), v * 256);
        std::uint8_t at[3] = {};
        Int24LsbCodec::Encode(at, v);
        ASSERT_EQ(Int24LsbCodec::Decode(at), v);
        Int24MsbCodec::Encode(at, v * 256);
        ASSERT_EQ(Int24MsbCodec::Decode(at), v * 256);
    }
}

} // namespace
