// The front-end layer: what every host of the library needs around its six entry points, in one place.
//
// orvolimit, the Python module, the LV2 plugin and the WebAssembly module all use it; none re-derives what is
// here. It calls the library only through OrvoLimiter.h and is linked into each host, never exported from the
// shared library. Like the library, nothing on the audio path allocates, locks or throws.
#pragma once

#include <OrvoLimiter.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace orvo::frontend {

// --- Bypass that keeps the latency ---------------------------------------------------------------------------

// --- Gain reduction against the idle gain --------------------------------------------------------------------

// --- Sample codecs -------------------------------------------------------------------------------------------
//
// How a host's samples become the bytes of the library's buffers and back, one struct per host sample format.
// A codec has these members (CheckCodec states them to the compiler):
//   Sample                  the sample as the host holds it (libsndfile's reads and writes, numpy's dtypes)
//   BITS, BYTES             InitEffect's sample width, and bytes per sample in the library's buffers
//   CLAMP, CLAMP_LEVEL      where the library holds limited output, as a Sample and linear at full scale 1.0
//                           (0 for float, which the library does not clamp)
//   Encode(at, sample)      one sample into the library's bytes (16 and 24 bits little-endian everywhere,
//                           floats in the processor's own order, as OrvoLimiter.h says)
//   Decode(at)              one sample of the library's bytes back
//   ToFloat(sample)         at full scale 1.0, exact (the integers scale by a power of two)
//   FromFloat(x)            a float sample at full scale 1.0 rounded to the nearest Sample, clipped at full scale;
//                           NaN carries no level and becomes 0
// Encode and Decode take and give every value exactly: Decode(Encode(v)) == v.

// The clamp as the library applies it: a single-precision bound, times the format's integer full scale, truncated.
inline constexpr float INTEGER_CLAMP = 0.99f;

// 32-bit float, full scale 1.0.
struct Float32Codec {
    using Sample = float;
    static constexpr std::uint8_t BITS = 32;
    static constexpr std::size_t BYTES = 4;
    static constexpr Sample CLAMP = 0.0f;
    static constexpr double CLAMP_LEVEL = 0.0;
    static void Encode(std::uint8_t* at, Sample value) { std::memcpy(at, &value, sizeof(value)); }
    static Sample Decode(const std::uint8_t* at)
    {
        Sample value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    static float ToFloat(Sample value) { return value; }
    static Sample FromFloat(float x) { return x; }
};

// Signed 16-bit, full scale 32768 (libsndfile's short, numpy's int16).
struct Int16Codec {
    using Sample = std::int16_t;
    static constexpr std::uint8_t BITS = 16;
    static constexpr std::size_t BYTES = 2;
    static constexpr Sample CLAMP = static_cast<Sample>(INTEGER_CLAMP * 32767.0f);
    static constexpr double CLAMP_LEVEL = CLAMP / 32768.0;
    static void Encode(std::uint8_t* at, Sample value)
    {
        const auto bits = static_cast<std::uint16_t>(value);
        at[0] = static_cast<std::uint8_t>(bits);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
    }
    static Sample Decode(const std::uint8_t* at) { return static_cast<Sample>(at[0] | (at[1] << 8)); }
    static float ToFloat(Sample value) { return static_cast<float>(value) * (1.0f / 32768.0f); }
    static Sample FromFloat(float x)
    {
        const float v = x * 32768.0f;
        if (!(v > -32768.0f)) return v == v ? -32768 : 0;
        if (v >= 32767.0f) return 32767;
        return static_cast<Sample>(std::lrintf(v));
    }
};

// Packed 24-bit held in the top three bytes of an int32, full scale 2^31: what libsndfile's int reads of 24-bit
// PCM give (and its int writes take), and how the library itself reads these samples.
struct Int24MsbCodec {
    using Sample = std::int32_t;
    static constexpr std::uint8_t BITS = 24;
    static constexpr std::size_t BYTES = 3;
    static constexpr Sample CLAMP = (static_cast<Sample>(INTEGER_CLAMP * 2147483648.0f) >> 8) * 256;
    static constexpr double CLAMP_LEVEL = CLAMP / 2147483648.0;
    // The low byte is dropped: libsndfile writes 24 bits from the top of the int.
    static void Encode(std::uint8_t* at, Sample value)
    {
        const auto bits = static_cast<std::uint32_t>(value);
        at[0] = static_cast<std::uint8_t>(bits >> 8);
        at[1] = static_cast<std::uint8_t>(bits >> 16);
        at[2] = static_cast<std::uint8_t>(bits >> 24);
    }
    static Sample Decode(const std::uint8_t* at)
    {
        return static_cast<Sample>((std::uint32_t{at[0]} << 8) | (std::uint32_t{at[1]} << 16) |
                                   (std::uint32_t{at[2]} << 24));
    }
    static float ToFloat(Sample value) { return static_cast<float>(value) * (1.0f / 2147483648.0f); }
    static Sample FromFloat(float x)
    {
        const float v = x * 8388608.0f;
        if (!(v > -8388608.0f)) return v == v ? INT32_MIN : 0;
        if (v >= 8388607.0f) return 8388607 * 256;
        return static_cast<Sample>(std::lrintf(v)) * 256;
    }
};

// Packed 24-bit held as the value of an int32 (-8388608..8388607), full scale 2^23: numpy's int32 arrays for the
// 24-bit path. A value outside that range loses its top byte; hosts refuse it before encoding.
struct Int24LsbCodec {
    using Sample = std::int32_t;
    static constexpr std::uint8_t BITS = 24;
    static constexpr std::size_t BYTES = 3;
    static constexpr Sample CLAMP = Int24MsbCodec::CLAMP / 256;
    static constexpr double CLAMP_LEVEL = CLAMP / 8388608.0;
    static constexpr Sample LOWEST = -8388608;
    static constexpr Sample HIGHEST = 8388607;
    static void Encode(std::uint8_t* at, Sample value)
    {
        const auto bits = static_cast<std::uint32_t>(value);
        at[0] = static_cast<std::uint8_t>(bits);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
        at[2] = static_cast<std::uint8_t>(bits >> 16);
    }
    // The sign of the top byte extends through the upper 8 bits.
    static Sample Decode(const std::uint8_t* at) { return Int24MsbCodec::Decode(at) >> 8; }
    static float ToFloat(Sample value) { return static_cast<float>(value) * (1.0f / 8388608.0f); }
    static Sample FromFloat(float x) { return Int24MsbCodec::FromFloat(x) >> 8; }
};

// What a codec must provide, stated to the compiler (C++17 has no concepts: each requirement is a check on the
// member's type).
template <class C> constexpr bool CheckCodec()
{
    using S = typename C::Sample;
    static_assert(std::is_arithmetic_v<S>, "Sample: the host's sample type");
    static_assert(std::is_same_v<decltype(C::BITS), const std::uint8_t>, "BITS: InitEffect's sample width");
    static_assert(std::is_same_v<decltype(C::BYTES), const std::size_t>, "BYTES: bytes in the library's buffers");
    static_assert(std::is_same_v<decltype(C::CLAMP), const S>, "CLAMP: the library's clamp as a Sample");
    static_assert(std::is_same_v<decltype(C::CLAMP_LEVEL), const double>, "CLAMP_LEVEL: linear, full scale 1.0");
    static_assert(std::is_same_v<decltype(&C::Encode), void (*)(std::uint8_t*, S)>, "Encode");
    static_assert(std::is_same_v<decltype(&C::Decode), S (*)(const std::uint8_t*)>, "Decode");
    static_assert(std::is_same_v<decltype(&C::ToFloat), float (*)(S)>, "ToFloat");
    static_assert(std::is_same_v<decltype(&C::FromFloat), S (*)(float)>, "FromFloat");
    return true;
}
static_assert(CheckCodec<Float32Codec>() && CheckCodec<Int16Codec>() && CheckCodec<Int24MsbCodec>() &&
              CheckCodec<Int24LsbCodec>());
// The figures OrvoLimiter.h states.
static_assert(Int16Codec::CLAMP == 32439 && Int24LsbCodec::CLAMP == 8304722);

// --- The report's schema and its JSON writer -----------------------------------------------------------------

} // namespace orvo::frontend
