// SSSE3 variants: its byte shuffle places four packed 24-bit samples in one instruction where SSE2 needs seven.
// SSSE3 is not part of the x86-64 baseline, so these functions alone are compiled for it and the table takes them
// only where the processor reports it.
#include "../SampleFormats.h"
#include "../Variants.h"

#if ORVO_HAVE_SSSE3
#include <tmmintrin.h>

namespace {

// Each 16-byte read uses its first 12 bytes; byte index -1 gives each lane's zero low byte, so a sample lands in
// the upper three bytes of its lane, as Pcm24Bits::Read places it. Interleaved, a read holds two frames: their
// left samples go to lanes 0 and 1, the right ones to 2 and 3.
template <std::size_t STEP>
__attribute__((target("ssse3"))) void ReadLimited24(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    const std::uint8_t* const left = at->inLeft;
    const std::uint8_t* const right = STEP == 6 ? at->inLeft + 3 : at->inRight;
    const __m128i order = STEP == 6 ? _mm_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11)
                                    : _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128 scale = _mm_set1_ps(Pcm24Bits::INPUT_SCALE);
    const std::uint32_t blocks = FramesInBlocks(n, STEP, STEP == 6 ? 12 + 16 : 16);
    for (std::uint32_t i = 0; i < blocks; i += 4) {
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i * STEP)), order);
        __m128i l;
        __m128i r;
        if (STEP == 6) {
            const __m128i b =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i * STEP + 12)), order);
            l = _mm_unpacklo_epi64(a, b);
            r = _mm_unpackhi_epi64(a, b);
        } else {
            l = a;
            r = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i * STEP)), order);
        }
        _mm_storeu_ps(to[0] + i, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
        _mm_storeu_ps(to[1] + i, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
    }
    for (std::uint32_t i = blocks; i < n; ++i) {
        to[0][i] = Pcm24Format::ReadLimited(left + i * STEP);
        to[1][i] = Pcm24Format::ReadLimited(right + i * STEP);
    }
}

} // namespace

void ReadLimited24Interleaved_ssse3(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimited24<6>(at, n, to);
}
void ReadLimited24Planar_ssse3(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimited24<3>(at, n, to);
}

#endif
