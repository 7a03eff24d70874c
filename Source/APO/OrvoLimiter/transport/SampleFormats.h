// The three host sample formats, each in one place: how one sample is read and written (the only code that
// knows a format's bytes), and the plain piece operations built from that for every layout. The SIMD variants
// of some of those operations, in the x86/ and arm/ files, must give exactly what these give.
#ifndef ORVO_SAMPLE_FORMATS_H
#define ORVO_SAMPLE_FORMATS_H

#include "../effect/LimiterEffect.h"
#include "Transport.h"

#include <cstring>
#include <type_traits>

// Limited integer output is clamped to +-0.99 before it is scaled back to the format.
constexpr float CLAMP_HIGH = 0.99f; // 0x3F7D70A4
constexpr float CLAMP_LOW = -0.99f; // 0xBF7D70A4

inline float ClampOutput(float x)
{
    if (x > CLAMP_HIGH) return CLAMP_HIGH;
    if (x < CLAMP_LOW) return CLAMP_LOW;
    return x;
}

// A format is a struct with exactly these members (CheckSampleFormat below states it to the compiler):
//   BYTES, FULL_SCALE         sample size, and StepFade's integer full scale
//   COPIES_BYTES              bypassed at unit gain, every sample comes back as the bytes it came in as
//   ReadLimited(at)           one host sample at engine scale (full scale 1.0)
//   ReadBypassed(at)          one host sample as the unscaled value that bypass carries
//   WriteLimited(at, source, gain, scaledFullScale)   one engine output sample into the host's format: an
//                             integer clamped and times the scaled full scale, a float times the gain
//   WriteBypassed(at, source, gain)             one bypassed sample under the gain
// The host's 16- and 24-bit samples are little-endian on every processor, so they are read and written byte by
// byte (compilers turn that into single loads and stores where the byte order allows); floats are the
// processor's own.

// 32-bit float. A NaN would poison the channel's gain and filter for ever, so the limiter hears it as silence;
// bypassed audio is passed on untouched. The test reads the bit pattern (exponent all ones, mantissa not 0),
// which says exactly what x != x says; a floating-point compare is slow on subnormal input.
//
// A product's NaN bits are not fixed by IEEE 754, and processors differ: x86 and AArch64 pass a NaN operand on
// with its quiet bit set but make different NaNs from infinity times 0, and RISC-V replaces every NaN by its one
// canonical NaN. So every float written is formed here the same way everywhere: a bypassed NaN sample comes out
// as itself with the quiet bit set, and any other NaN (an infinite sample at the bottom of a crossfade, or
// limited output made from infinity times a zero gain) as the NaN x86 makes, 0xFFC00000.
struct Float32Format {
    static constexpr std::size_t BYTES = 4;
    static constexpr std::uint32_t FULL_SCALE = 1;
    static constexpr bool COPIES_BYTES = false; // x * 1 quiets a signalling NaN
    static constexpr std::uint32_t QUIET_BIT = 0x00400000u;
    static constexpr std::uint32_t PRODUCT_NAN = 0xFFC00000u;

    static std::uint32_t BitsOf(float x)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof(bits));
        return bits;
    }
    static bool IsNan(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }

    static float ReadBypassed(const std::uint8_t* at)
    {
        float x;
        std::memcpy(&x, at, sizeof(x));
        return x;
    }
    static float ReadLimited(const std::uint8_t* at)
    {
        std::uint32_t bits;
        std::memcpy(&bits, at, sizeof(bits));
        return IsNan(bits) ? 0.0f : ReadBypassed(at);
    }
    static void WriteBypassed(std::uint8_t* at, float source, float gain)
    {
        const float y = source * gain;
        const std::uint32_t in = BitsOf(source);
        const std::uint32_t out = !IsNan(BitsOf(y)) ? BitsOf(y) : IsNan(in) ? in | QUIET_BIT : PRODUCT_NAN;
        std::memcpy(at, &out, sizeof(out));
    }
    // Limited output carries no NaN from the host (the input is screened): any NaN here was made by a product.
    static void WriteLimited(std::uint8_t* at, float source, float gain, std::uint32_t)
    {
        const float y = source * gain;
        const std::uint32_t out = IsNan(BitsOf(y)) ? PRODUCT_NAN : BitsOf(y);
        std::memcpy(at, &out, sizeof(out));
    }
};

// Bypassed, integer samples travel unscaled and come back exactly at gain 1. Limiting, they enter at full scale
// 1.0 and leave clamped, scaled by the integer full scale that the crossfade steps in whole units, truncated.
template <typename Bits> struct PcmFormat {
    using BITS = Bits;
    static constexpr std::size_t BYTES = Bits::BYTES;
    static constexpr std::uint32_t FULL_SCALE = Bits::FULL_SCALE;
    static constexpr bool COPIES_BYTES = true;

    static float ReadBypassed(const std::uint8_t* at) { return static_cast<float>(Bits::Read(at)); }
    static float ReadLimited(const std::uint8_t* at) { return ReadBypassed(at) * Bits::INPUT_SCALE; }
    static void WriteBypassed(std::uint8_t* at, float source, float gain)
    {
        Bits::Write(at, static_cast<std::int32_t>(source * gain));
    }
    static void WriteLimited(std::uint8_t* at, float source, float, std::uint32_t scaledFullScale)
    {
        Bits::Write(at, static_cast<std::int32_t>(static_cast<float>(scaledFullScale) * ClampOutput(source)));
    }
};

// Signed 16-bit, low byte first; full scale 32767 both ways.
struct Pcm16Bits {
    static constexpr std::size_t BYTES = 2;
    static constexpr std::uint32_t FULL_SCALE = 32767u;
    static constexpr float INPUT_SCALE = 0x1.0002p-15f; // nearest float to 1/32767, 0x38000100

    static std::int32_t Read(const std::uint8_t* at)
    {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
    }
    // The low 16 bits of v.
    static void Write(std::uint8_t* at, std::int32_t v)
    {
        at[0] = static_cast<std::uint8_t>(v);
        at[1] = static_cast<std::uint8_t>(v >> 8);
    }
};

// Signed packed 24-bit, low byte first, read into the upper three bytes of an int32 (so its full scale is 2^31)
// and written back from there with an arithmetic shift (rounding toward negative infinity).
struct Pcm24Bits {
    static constexpr std::size_t BYTES = 3;
    static constexpr std::uint32_t FULL_SCALE = 2147483648u;
    static constexpr float INPUT_SCALE = 0x1p-31f;

    static std::int32_t Read(const std::uint8_t* at)
    {
        const std::uint32_t bits =
            (std::uint32_t{at[0]} << 8) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 24);
        return static_cast<std::int32_t>(bits);
    }
    static void Write(std::uint8_t* at, std::int32_t v)
    {
        const std::int32_t sample = v >> 8;
        at[0] = static_cast<std::uint8_t>(sample);
        at[1] = static_cast<std::uint8_t>(sample >> 8);
        at[2] = static_cast<std::uint8_t>(sample >> 16);
    }
};

using Pcm16Format = PcmFormat<Pcm16Bits>;
using Pcm24Format = PcmFormat<Pcm24Bits>;

// What a format must provide, stated to the compiler (C++17 has no concepts: each requirement is a check on
// the member's type).
template <typename F> constexpr bool CheckSampleFormat()
{
    static_assert(std::is_same_v<decltype(F::BYTES), const std::size_t>, "BYTES: the sample size");
    static_assert(std::is_same_v<decltype(F::FULL_SCALE), const std::uint32_t>, "FULL_SCALE: StepFade's scale");
    static_assert(std::is_same_v<decltype(F::COPIES_BYTES), const bool>, "COPIES_BYTES");
    static_assert(std::is_same_v<decltype(&F::ReadLimited), float (*)(const std::uint8_t*)>, "ReadLimited");
    static_assert(std::is_same_v<decltype(&F::ReadBypassed), float (*)(const std::uint8_t*)>, "ReadBypassed");
    static_assert(std::is_same_v<decltype(&F::WriteBypassed), void (*)(std::uint8_t*, float, float)>, "WriteBypassed");
    static_assert(std::is_same_v<decltype(&F::WriteLimited), void (*)(std::uint8_t*, float, float, std::uint32_t)>,
                  "WriteLimited");
    return true;
}
static_assert(CheckSampleFormat<Float32Format>());
static_assert(CheckSampleFormat<Pcm16Format>());
static_assert(CheckSampleFormat<Pcm24Format>());

// The plain piece operations. STEP is the distance between a channel's samples when the compiler may know it:
// 2 * BYTES for interleaved stereo, BYTES for planar, or 0 for the instance's own stride (interleaved with more
// than two channels, whose further samples stay untouched).
namespace plain {

template <typename F, std::size_t STEP> std::size_t Step(const StereoCursors* at)
{
    return STEP != 0 ? STEP : at->stride;
}

// The pointers are copied before each loop: the byte stores could otherwise alias them, and the compiler would
// reload them every sample (which keeps it from vectorising the loop). For interleaved stereo the right sample
// is addressed from the left one, so that the compiler sees whole frames.
template <typename F, bool LIMITING, std::size_t STEP>
void ReadPiece(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    const std::size_t step = Step<F, STEP>(at);
    const std::uint8_t* const l = at->inLeft;
    const std::uint8_t* const r = STEP == 2 * F::BYTES ? l + F::BYTES : at->inRight;
    float* const toLeft = to[0];
    float* const toRight = to[1];
    for (std::uint32_t i = 0; i < n; ++i) {
        toLeft[i] = LIMITING ? F::ReadLimited(l + i * step) : F::ReadBypassed(l + i * step);
        toRight[i] = LIMITING ? F::ReadLimited(r + i * step) : F::ReadBypassed(r + i * step);
    }
}

template <typename F, bool LIMITING, std::size_t STEP>
void WritePiece(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                std::uint32_t scaledFullScale)
{
    const std::size_t step = Step<F, STEP>(at);
    std::uint8_t* const l = at->outLeft;
    std::uint8_t* const r = STEP == 2 * F::BYTES ? l + F::BYTES : at->outRight;
    const float* const fromLeft = from[0];
    const float* const fromRight = from[1];
    for (std::uint32_t i = 0; i < n; ++i) {
        if (LIMITING) {
            F::WriteLimited(l + i * step, fromLeft[i], gain, scaledFullScale);
            F::WriteLimited(r + i * step, fromRight[i], gain, scaledFullScale);
        } else {
            F::WriteBypassed(l + i * step, fromLeft[i], gain);
            F::WriteBypassed(r + i * step, fromRight[i], gain);
        }
    }
}

template <typename F>
void WriteFadingPiece(const StereoCursors* at, LimiterEffect* instance, const float* const* from, std::uint32_t n,
                      bool limiting, float* gain, std::uint32_t* scaledFullScale)
{
    const std::size_t step = at->stride;
    std::uint8_t* const l = at->outLeft;
    std::uint8_t* const r = at->outRight;
    const float* const fromLeft = from[0];
    const float* const fromRight = from[1];
    for (std::uint32_t i = 0; i < n; ++i) {
        StepFade(instance, gain, scaledFullScale, F::FULL_SCALE);
        if (limiting) {
            F::WriteLimited(l + i * step, fromLeft[i], *gain, *scaledFullScale);
            F::WriteLimited(r + i * step, fromRight[i], *gain, *scaledFullScale);
        } else {
            F::WriteBypassed(l + i * step, fromLeft[i], *gain);
            F::WriteBypassed(r + i * step, fromRight[i], *gain);
        }
    }
}

// memmove(to, from, size), which a piece needs as it reads all of its input before it writes. The C library's
// memmove may use a string instruction that runs at a fraction of its speed when the two buffers share their
// offset within a page, as buffers of the same size often do; separate buffers are copied in plain 16-byte steps
// instead (which compilers make vector moves).
inline void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t size)
{
    if (to == from) return;
    if (to + size <= from || from + size <= to) {
        std::size_t i = 0;
        for (; i + 16 <= size; i += 16)
            std::memcpy(to + i, from + i, 16);
        std::memcpy(to + i, from + i, size - i);
        return;
    }
    std::memmove(to, from, size);
}

// Integer formats: the piece's bytes as they are, as whole frames for interleaved stereo, per channel for planar.
// Floats, and strides with further samples between the frames, go through the scratch buffers. The gain (1)
// comes from the caller: a compiler may drop a product by a constant 1, which would let a signalling NaN through.
template <typename F, std::size_t STEP>
void CopyPiece(const StereoCursors* at, std::uint32_t n, float* const* scratch, float gain)
{
    if constexpr (F::COPIES_BYTES && STEP == 2 * F::BYTES) {
        CopyBytes(at->outLeft, at->inLeft, n * STEP);
    } else if constexpr (F::COPIES_BYTES && STEP == F::BYTES) {
        CopyBytes(at->outLeft, at->inLeft, n * STEP);
        CopyBytes(at->outRight, at->inRight, n * STEP);
    } else {
        ReadPiece<F, false, STEP>(at, n, scratch);
        WritePiece<F, false, STEP>(at, scratch, n, gain, F::FULL_SCALE);
    }
}

} // namespace plain

// A limited piece without a ramp, step by step through the instance's table: read, engine, write.
void RunLimitedPiece(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);

#endif
