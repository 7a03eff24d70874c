// The SSE2 kernels, four samples at a time as int32 lanes (24-bit in the top three bytes, as Int24MsbCodec holds
// them; 16-bit sign-extended), the last few samples by the plain kernels. The floats are the codec's exactly: the lanes
// convert to float without rounding (at most 24 significant bits) and scale by the same power of two; a level is
// the float with its sign bit cleared, as fabs does.
#include "job/Pcm.h"

#if ORVO_PCM_SSE2

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace orvo::job {

namespace {

using frontend::Int16Codec;
using frontend::Int24MsbCodec;

// How four samples of a width reach int32 lanes and go back; READ: the bytes a load of four reads.
template <class Codec> struct Lanes;

template <> struct Lanes<Int24MsbCodec> {
    static constexpr std::int64_t READ = 16;
    static __m128i Load(const std::uint8_t* at)
    {
        // Sample k's three bytes (3k .. 3k+2) shifted up to bytes 4k+1 .. 4k+3 of lane k, its low byte cleared.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i low = _mm_set_epi32(0, 0, 0, -256);
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_slli_si128(v, 1), low),
                                         _mm_and_si128(_mm_slli_si128(v, 2), _mm_slli_si128(low, 4))),
                            _mm_or_si128(_mm_and_si128(_mm_slli_si128(v, 3), _mm_slli_si128(low, 8)),
                                         _mm_and_si128(_mm_slli_si128(v, 4), _mm_slli_si128(low, 12))));
    }
    static __m128i LoadSamples(const std::int32_t* samples)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
    }
    static void StoreSamples(std::int32_t* samples, __m128i lanes)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), lanes);
    }
    // Lane k's top three bytes down to bytes 3k .. 3k+2; the low byte is dropped, as Encode drops it.
    static void Store(std::uint8_t* at, __m128i lanes)
    {
        const __m128i top = _mm_set_epi32(0, 0, 0, -256);
        const __m128i packed =
            _mm_or_si128(_mm_or_si128(_mm_srli_si128(_mm_and_si128(lanes, top), 1),
                                      _mm_srli_si128(_mm_and_si128(lanes, _mm_slli_si128(top, 4)), 2)),
                         _mm_or_si128(_mm_srli_si128(_mm_and_si128(lanes, _mm_slli_si128(top, 8)), 3),
                                      _mm_srli_si128(_mm_and_si128(lanes, _mm_slli_si128(top, 12)), 4)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at), packed);
        const std::int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(packed, 8));
        std::memcpy(at + 8, &last, sizeof(last));
    }
    static __m128 Scale() { return _mm_set1_ps(1.0f / 2147483648.0f); }
};

template <> struct Lanes<Int16Codec> {
    static constexpr std::int64_t READ = 8;
    static __m128i Widen(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
    static __m128i Load(const std::uint8_t* at) { return Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))); }
    static __m128i LoadSamples(const std::int16_t* samples)
    {
        return Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples)));
    }
    // The lanes hold 16-bit values: packing them does not saturate.
    static void StoreSamples(std::int16_t* samples, __m128i lanes)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples), _mm_packs_epi32(lanes, lanes));
    }
    static void Store(std::uint8_t* at, __m128i lanes)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(lanes, lanes));
    }
    static __m128 Scale() { return _mm_set1_ps(1.0f / 32768.0f); }
};

// Groups of four whose loads stay within count samples of bytes.
template <class Codec> std::int64_t Grouped(std::int64_t count)
{
    constexpr auto spare =
        (Lanes<Codec>::READ + static_cast<std::int64_t>(Codec::BYTES) - 1) / static_cast<std::int64_t>(Codec::BYTES) -
        4;
    return count > spare ? (count - spare) / 4 * 4 : 0;
}

__m128 Abs(__m128 x)
{
    return _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
}

float Largest(__m128 x, float peak)
{
    x = _mm_max_ps(x, _mm_movehl_ps(x, x));
    x = _mm_max_ps(x, _mm_shuffle_ps(x, x, 1));
    return std::max(peak, _mm_cvtss_f32(x));
}

template <class Codec>
float DecodeLevels(const std::uint8_t* bytes, std::int64_t count, float* floats, float* levels, float peak)
{
    const std::int64_t grouped = Grouped<Codec>(count);
    const __m128 scale = Lanes<Codec>::Scale();
    __m128 largest = _mm_setzero_ps();
    for (std::int64_t i = 0; i < grouped; i += 4) {
        const __m128 x = _mm_mul_ps(_mm_cvtepi32_ps(Lanes<Codec>::Load(bytes + i * Codec::BYTES)), scale);
        if (floats != nullptr) _mm_storeu_ps(floats + i, x);
        const __m128 level = Abs(x);
        _mm_storeu_ps(levels + i, level);
        largest = _mm_max_ps(largest, level);
    }
    return PcmKernelsPlain<Codec>().decodeLevels(bytes + grouped * Codec::BYTES, count - grouped,
                                                 floats != nullptr ? floats + grouped : nullptr, levels + grouped,
                                                 Largest(largest, peak));
}

template <class Codec>
float DecodeSamples(const std::uint8_t* bytes, std::int64_t count, typename Codec::Sample* samples, float* levels,
                    float peak)
{
    const std::int64_t grouped = Grouped<Codec>(count);
    const __m128 scale = Lanes<Codec>::Scale();
    __m128 largest = _mm_setzero_ps();
    for (std::int64_t i = 0; i < grouped; i += 4) {
        const __m128i lanes = Lanes<Codec>::Load(bytes + i * Codec::BYTES);
        Lanes<Codec>::StoreSamples(samples + i, lanes);
        const __m128 level = Abs(_mm_mul_ps(_mm_cvtepi32_ps(lanes), scale));
        _mm_storeu_ps(levels + i, level);
        largest = _mm_max_ps(largest, level);
    }
    return PcmKernelsPlain<Codec>().decodeSamples(bytes + grouped * Codec::BYTES, count - grouped, samples + grouped,
                                                  levels + grouped, Largest(largest, peak));
}

// Two frames a group, stored a frame at a time.
template <class Codec>
void DecodeFloats(const std::uint8_t* bytes, std::int64_t frames, float* floats, std::int64_t stride)
{
    const std::int64_t grouped = Grouped<Codec>(frames * 2) / 2;
    const __m128 scale = Lanes<Codec>::Scale();
    for (std::int64_t i = 0; i < grouped; i += 2) {
        const __m128 x = _mm_mul_ps(_mm_cvtepi32_ps(Lanes<Codec>::Load(bytes + 2 * i * Codec::BYTES)), scale);
        _mm_storel_pi(reinterpret_cast<__m64*>(floats + i * stride), x);
        _mm_storeh_pi(reinterpret_cast<__m64*>(floats + (i + 1) * stride), x);
    }
    PcmKernelsPlain<Codec>().decodeFloats(bytes + 2 * grouped * Codec::BYTES, frames - grouped,
                                          floats + grouped * stride, stride);
}

// Stores write exactly four samples' bytes: every group of four is whole.
template <class Codec>
float EncodeSamples(const typename Codec::Sample* samples, std::int64_t count, std::uint8_t* bytes, float* levels,
                    float peak)
{
    const std::int64_t grouped = count / 4 * 4;
    const __m128 scale = Lanes<Codec>::Scale();
    __m128 largest = _mm_setzero_ps();
    for (std::int64_t i = 0; i < grouped; i += 4) {
        const __m128i lanes = Lanes<Codec>::LoadSamples(samples + i);
        Lanes<Codec>::Store(bytes + i * Codec::BYTES, lanes);
        const __m128 level = Abs(_mm_mul_ps(_mm_cvtepi32_ps(lanes), scale));
        _mm_storeu_ps(levels + i, level);
        largest = _mm_max_ps(largest, level);
    }
    return PcmKernelsPlain<Codec>().encodeSamples(samples + grouped, count - grouped, bytes + grouped * Codec::BYTES,
                                                  levels + grouped, Largest(largest, peak));
}

} // namespace

template <class Codec> PcmKernels<Codec> PcmKernelsSse2()
{
    return {&DecodeLevels<Codec>, &DecodeSamples<Codec>, &DecodeFloats<Codec>, &EncodeSamples<Codec>};
}

template PcmKernels<Int16Codec> PcmKernelsSse2();
template PcmKernels<Int24MsbCodec> PcmKernelsSse2();

} // namespace orvo::job

#endif
