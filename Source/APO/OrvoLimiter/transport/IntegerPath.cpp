// The 16-bit and packed 24-bit sample paths: integer to engine scale and back, with the output clamp.
#include "SamplePath.h"

#include <cstring>

#if defined(_WIN32) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#define ORVO_LITTLE_ENDIAN 1
#else
#define ORVO_LITTLE_ENDIAN 0
#endif

// SSSE3's byte shuffle places packed 24-bit samples in one instruction where SSE2 needs seven. The baseline build
// cannot assume it, so the input pass asks the processor (GCC and Clang only; others keep SSE2). The tests build
// the library once more with ORVO_SSSE3_DISPATCH defined to 0, so the SSE2 reader is checked on any machine.
#ifndef ORVO_SSSE3_DISPATCH
#if ORVO_STEREO_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ORVO_SSSE3_DISPATCH 1
#else
#define ORVO_SSSE3_DISPATCH 0
#endif
#endif
#if ORVO_SSSE3_DISPATCH
#include <tmmintrin.h>
#endif

namespace {

constexpr float CLAMP_HIGH = 0.99f; // 0x3F7D70A4
constexpr float CLAMP_LOW = -0.99f; // 0xBF7D70A4

float ClampOutput(float x)
{
    if (x > CLAMP_HIGH) return CLAMP_HIGH;
    if (x < CLAMP_LOW) return CLAMP_LOW;
    return x;
}

// Bypassed, samples travel unscaled and come back exactly at gain 1. Limiting, they enter at full scale 1.0 and
// leave clamped, scaled by the integer full scale that the crossfade steps in whole units.
template <typename Bits> struct PcmSample {
    static constexpr std::size_t bytes = Bits::bytes;
    static constexpr std::uint32_t fullScale = Bits::fullScale;
    static constexpr bool unitGainKeepsBytes = true;

    static float Scale(std::int32_t raw, bool limiting)
    {
        const float r = static_cast<float>(raw);
        return limiting ? r * Bits::inputScale : r;
    }

    static std::int32_t Convert(float source, float gain, std::uint32_t scaledFullScale, bool limiting)
    {
        return limiting ? static_cast<std::int32_t>(static_cast<float>(scaledFullScale) * ClampOutput(source))
                        : static_cast<std::int32_t>(source * gain);
    }

    static float Load(const std::uint8_t* at, bool limiting) { return Scale(Bits::Read(at), limiting); }
    static float LoadAhead(const std::uint8_t* at, bool limiting) { return Scale(Bits::ReadAhead(at), limiting); }

    static void Store(std::uint8_t* at, float source, float gain, std::uint32_t scaledFullScale, bool limiting)
    {
        Bits::Write(at, Convert(source, gain, scaledFullScale, limiting));
    }
    static void StoreAhead(std::uint8_t* at, float source, float gain, std::uint32_t scaledFullScale, bool limiting)
    {
        Bits::WriteAhead(at, Convert(source, gain, scaledFullScale, limiting));
    }

#if ORVO_STEREO_SSE2
    // Both samples of a frame converted and scaled at once, as Load does one (AHEAD: as LoadAhead does).
    template <bool AHEAD> static __m128 LoadLimitedPair(const std::uint8_t* left, const std::uint8_t* right)
    {
        const std::int32_t l = AHEAD ? Bits::ReadAhead(left) : Bits::Read(left);
        const std::int32_t r = AHEAD ? Bits::ReadAhead(right) : Bits::Read(right);
        const __m128 raw = _mm_cvtepi32_ps(_mm_unpacklo_epi32(_mm_cvtsi32_si128(l), _mm_cvtsi32_si128(r)));
        return _mm_mul_ps(raw, _mm_set1_ps(Bits::inputScale));
    }

    // Convert's limiting branch for both lanes at once: min(high, x) is "x > high ? high : x" and max(low, t) is
    // "t < low ? low : t" (NaN passes both, as through ClampOutput), and the truncation is the one a scalar cast
    // compiles to on this processor. Integer audio never carries subnormals, so the flag is not needed here.
    template <bool>
    static void StoreLimitedPair(std::uint8_t* left, std::uint8_t* right, __m128 source, float,
                                 std::uint32_t scaledFullScale)
    {
        const __m128 clamped = _mm_max_ps(_mm_set1_ps(CLAMP_LOW), _mm_min_ps(_mm_set1_ps(CLAMP_HIGH), source));
        const __m128i v = _mm_cvttps_epi32(_mm_mul_ps(_mm_set1_ps(static_cast<float>(scaledFullScale)), clamped));
        Bits::Write(left, _mm_cvtsi128_si32(v));
        Bits::Write(right, _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 1, 1, 1))));
    }

    // The input pass: four frames at once, as Load does them one by one. STEP is the distance from a channel's
    // sample to its next; interleaved stereo reads through left.
    static constexpr bool convertsBlocks = true;
    static constexpr std::size_t BlockReach(std::size_t step)
    {
        return Bits::BlockReach(step);
    }

    // Frames 0 to frames - 1 (a multiple of 4), block by block.
    template <std::size_t STEP>
    static void LoadLimitedBlocks(const std::uint8_t* left, const std::uint8_t* right, float* toLeft, float* toRight,
                                  std::uint32_t frames)
    {
#if ORVO_SSSE3_DISPATCH
        if constexpr (Bits::hasSsse3Blocks) {
            if (__builtin_cpu_supports("ssse3")) {
                Bits::template LoadLimitedBlocksSsse3<STEP>(left, right, toLeft, toRight, frames);
                return;
            }
        }
#endif
        const __m128 scale = _mm_set1_ps(Bits::inputScale);
        for (std::uint32_t i = 0; i < frames; i += 4) {
            __m128i l;
            __m128i r;
            Bits::template ReadBlock<STEP>(left + i * STEP, right + i * STEP, &l, &r);
            _mm_storeu_ps(toLeft + i, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
            _mm_storeu_ps(toRight + i, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
        }
    }
#endif
};

struct Bits16 {
    static constexpr std::size_t bytes = 2;
    static constexpr std::uint32_t fullScale = 32767u;
    static constexpr float inputScale = 0x1.0002p-15f; // nearest float to 1/32767, 0x38000100

    static std::int32_t Read(const std::uint8_t* at)
    {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
    }
    static void Write(std::uint8_t* at, std::int32_t v)
    {
        at[0] = static_cast<std::uint8_t>(v);
        at[1] = static_cast<std::uint8_t>(v >> 8);
    }
    static std::int32_t ReadAhead(const std::uint8_t* at) { return Read(at); }
    static void WriteAhead(std::uint8_t* at, std::int32_t v) { Write(at, v); }

#if ORVO_STEREO_SSE2
    // Four frames' samples as Read gives them, one per lane; the reads cover exactly the four frames.
    static constexpr std::size_t BlockReach(std::size_t step)
    {
        return 4 * step;
    }
    static constexpr bool hasSsse3Blocks = false;

    template <std::size_t STEP>
    static void ReadBlock(const std::uint8_t* left, const std::uint8_t* right, __m128i* l, __m128i* r)
    {
        if (STEP == 2 * bytes) { // a frame per 32-bit lane, left sample in its low half
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left));
            *l = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
            *r = _mm_srai_epi32(v, 16);
        } else {
            const __m128i vl = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(left));
            const __m128i vr = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(right));
            *l = _mm_srai_epi32(_mm_unpacklo_epi16(vl, vl), 16);
            *r = _mm_srai_epi32(_mm_unpacklo_epi16(vr, vr), 16);
        }
    }
#endif
};

// A 24-bit sample is read into the upper three bytes of an int32, so its full scale is 2^31.
struct Bits24 {
    static constexpr std::size_t bytes = 3;
    static constexpr std::uint32_t fullScale = 2147483648u;
    static constexpr float inputScale = 0x1p-31f;

    static std::int32_t Read(const std::uint8_t* at)
    {
        const std::uint32_t bits =
            (std::uint32_t{at[0]} << 8) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 24);
        return static_cast<std::int32_t>(bits);
    }
    static void Write(std::uint8_t* at, std::int32_t v)
    {
        const std::int32_t sample = v >> 8; // arithmetic: rounds toward negative infinity
        at[0] = static_cast<std::uint8_t>(sample);
        at[1] = static_cast<std::uint8_t>(sample >> 8);
        at[2] = static_cast<std::uint8_t>(sample >> 16);
    }

#if ORVO_LITTLE_ENDIAN
    // One 4-byte access instead of three byte accesses; the fourth byte is shifted out on reading and is junk
    // on writing.
    static std::int32_t ReadAhead(const std::uint8_t* at)
    {
        std::uint32_t bits;
        std::memcpy(&bits, at, sizeof(bits));
        return static_cast<std::int32_t>(bits << 8);
    }
    static void WriteAhead(std::uint8_t* at, std::int32_t v)
    {
        const auto sample = static_cast<std::uint32_t>(v >> 8); // arithmetic: rounds toward negative infinity
        std::memcpy(at, &sample, sizeof(sample));
    }
#else
    static std::int32_t ReadAhead(const std::uint8_t* at)
    {
        return Read(at);
    }
    static void WriteAhead(std::uint8_t* at, std::int32_t v)
    {
        Write(at, v);
    }
#endif

#if ORVO_STEREO_SSE2
    // Interleaved, four frames are two 16-byte reads, 12 bytes apart; planar, one per channel. Each read uses its
    // first 12 bytes.
    static constexpr std::size_t BlockReach(std::size_t step)
    {
        return step == 2 * bytes ? 12 + 16 : 16;
    }

    // Four consecutive samples, each in the upper three bytes of its lane, as Read places one.
    static __m128i Unpack4(const std::uint8_t* at)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i first = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
        const __m128i second = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
        return _mm_slli_epi32(_mm_unpacklo_epi64(first, second), 8);
    }

    template <std::size_t STEP>
    static void ReadBlock(const std::uint8_t* left, const std::uint8_t* right, __m128i* l, __m128i* r)
    {
        if (STEP == 2 * bytes) {
            const __m128 frames01 = _mm_castsi128_ps(Unpack4(left)); // left, right, left, right
            const __m128 frames23 = _mm_castsi128_ps(Unpack4(left + 12));
            *l = _mm_castps_si128(_mm_shuffle_ps(frames01, frames23, _MM_SHUFFLE(2, 0, 2, 0)));
            *r = _mm_castps_si128(_mm_shuffle_ps(frames01, frames23, _MM_SHUFFLE(3, 1, 3, 1)));
        } else {
            *l = Unpack4(left);
            *r = Unpack4(right);
        }
    }

    // The same reads as ReadBlock, each shuffled straight into place: byte index -1 gives the zero low byte.
    static constexpr bool hasSsse3Blocks = ORVO_SSSE3_DISPATCH != 0;
#if ORVO_SSSE3_DISPATCH
    template <std::size_t STEP>
    __attribute__((target("ssse3"))) static void LoadLimitedBlocksSsse3(const std::uint8_t* left,
                                                                        const std::uint8_t* right, float* toLeft,
                                                                        float* toRight, std::uint32_t frames)
    {
        // Interleaved, a read holds two frames: their left samples go to lanes 0 and 1, the right ones to 2 and 3.
        const __m128i order = STEP == 2 * bytes ? _mm_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11)
                                                : _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
        const __m128 scale = _mm_set1_ps(inputScale);
        for (std::uint32_t i = 0; i < frames; i += 4) {
            const __m128i a =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i * STEP)), order);
            __m128i l;
            __m128i r;
            if (STEP == 2 * bytes) {
                const __m128i b =
                    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i * STEP + 12)), order);
                l = _mm_unpacklo_epi64(a, b);
                r = _mm_unpackhi_epi64(a, b);
            } else {
                l = a;
                r = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i * STEP)), order);
            }
            _mm_storeu_ps(toLeft + i, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
            _mm_storeu_ps(toRight + i, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
        }
    }
#endif
#endif
};

} // namespace

std::int32_t ProcessInteger(const void* input, void* output, LimiterEffect* instance, std::uint32_t frameCount,
                            std::uint32_t bytesPerSample)
{
    if (bytesPerSample == 2) return RunSamplePath<PcmSample<Bits16>>(input, output, instance, frameCount);
    return RunSamplePath<PcmSample<Bits24>>(input, output, instance, frameCount);
}
