// AArch64 Advanced SIMD variants: input passes that convert four frames at a time. The host's integer samples
// are little-endian, as these builds are (see ORVO_HAVE_NEON), so a vector load sees them in order.
#include "../SampleFormats.h"
#include "../Variants.h"

#if ORVO_HAVE_NEON
#include <arm_neon.h>

namespace {

template <typename F, std::size_t STEP, std::size_t REACH, typename Block>
void ReadLimitedBlocks(const StereoCursors* at, std::uint32_t n, float* const* to, Block block)
{
    const std::uint8_t* const left = at->inLeft;
    const std::uint8_t* const right = STEP == 2 * F::BYTES ? at->inLeft + F::BYTES : at->inRight;
    const std::uint32_t blocks = FramesInBlocks(n, STEP, REACH);
    for (std::uint32_t i = 0; i < blocks; i += 4) {
        float32x4_t l;
        float32x4_t r;
        block(left + i * STEP, right + i * STEP, &l, &r);
        vst1q_f32(to[0] + i, l);
        vst1q_f32(to[1] + i, r);
    }
    for (std::uint32_t i = blocks; i < n; ++i) {
        to[0][i] = F::ReadLimited(left + i * STEP);
        to[1][i] = F::ReadLimited(right + i * STEP);
    }
}

// Integer read values to engine scale: the conversion is exact for both formats, then one rounded product.
float32x4_t Scale(int32x4_t raw, float scale)
{
    return vmulq_f32(vcvtq_f32_s32(raw), vdupq_n_f32(scale));
}

template <std::size_t STEP>
void Block16(const std::uint8_t* left, const std::uint8_t* right, float32x4_t* l, float32x4_t* r)
{
    if (STEP == 4) {
        const int16x4x2_t v = vld2_s16(reinterpret_cast<const std::int16_t*>(left));
        *l = Scale(vmovl_s16(v.val[0]), Pcm16Bits::INPUT_SCALE);
        *r = Scale(vmovl_s16(v.val[1]), Pcm16Bits::INPUT_SCALE);
    } else {
        *l = Scale(vmovl_s16(vld1_s16(reinterpret_cast<const std::int16_t*>(left))), Pcm16Bits::INPUT_SCALE);
        *r = Scale(vmovl_s16(vld1_s16(reinterpret_cast<const std::int16_t*>(right))), Pcm16Bits::INPUT_SCALE);
    }
}

// A table lookup per 16-byte read (12 bytes used) places each sample in the upper three bytes of its lane, as
// Pcm24Bits::Read does; an index past the table gives the zero low byte. Interleaved, a read holds two frames,
// left samples to lanes 0 and 1, right ones to 2 and 3.
template <std::size_t STEP>
void Block24(const std::uint8_t* left, const std::uint8_t* right, float32x4_t* l, float32x4_t* r)
{
    static const std::uint8_t INTERLEAVED[16] = {255, 0, 1, 2, 255, 6, 7, 8, 255, 3, 4, 5, 255, 9, 10, 11};
    static const std::uint8_t PLANAR[16] = {255, 0, 1, 2, 255, 3, 4, 5, 255, 6, 7, 8, 255, 9, 10, 11};
    const uint8x16_t order = vld1q_u8(STEP == 6 ? INTERLEAVED : PLANAR);
    const int32x4_t a = vreinterpretq_s32_u8(vqtbl1q_u8(vld1q_u8(left), order));
    if (STEP == 6) {
        const int32x4_t b = vreinterpretq_s32_u8(vqtbl1q_u8(vld1q_u8(left + 12), order));
        *l = Scale(vcombine_s32(vget_low_s32(a), vget_low_s32(b)), Pcm24Bits::INPUT_SCALE);
        *r = Scale(vcombine_s32(vget_high_s32(a), vget_high_s32(b)), Pcm24Bits::INPUT_SCALE);
    } else {
        *l = Scale(a, Pcm24Bits::INPUT_SCALE);
        *r = Scale(vreinterpretq_s32_u8(vqtbl1q_u8(vld1q_u8(right), order)), Pcm24Bits::INPUT_SCALE);
    }
}

// NaN (exponent all ones, mantissa not 0) becomes +0, judged by the bits as Float32Format::ReadLimited does.
float32x4_t ScreenNan(float32x4_t x)
{
    const uint32x4_t magnitude = vandq_u32(vreinterpretq_u32_f32(x), vdupq_n_u32(0x7FFFFFFFu));
    const uint32x4_t nan = vcgtq_u32(magnitude, vdupq_n_u32(0x7F800000u));
    return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(x), nan));
}

template <std::size_t STEP>
void BlockFloat(const std::uint8_t* left, const std::uint8_t* right, float32x4_t* l, float32x4_t* r)
{
    if (STEP == 8) {
        const float32x4x2_t v = vld2q_f32(reinterpret_cast<const float*>(left));
        *l = ScreenNan(v.val[0]);
        *r = ScreenNan(v.val[1]);
    } else {
        *l = ScreenNan(vld1q_f32(reinterpret_cast<const float*>(left)));
        *r = ScreenNan(vld1q_f32(reinterpret_cast<const float*>(right)));
    }
}

} // namespace

void ReadLimited16Interleaved_neon(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedBlocks<Pcm16Format, 4, 16>(at, n, to, Block16<4>);
}
void ReadLimited16Planar_neon(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedBlocks<Pcm16Format, 2, 8>(at, n, to, Block16<2>);
}
void ReadLimited24Interleaved_neon(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedBlocks<Pcm24Format, 6, 12 + 16>(at, n, to, Block24<6>);
}
void ReadLimited24Planar_neon(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedBlocks<Pcm24Format, 3, 16>(at, n, to, Block24<3>);
}
void ReadLimitedFloatInterleaved_neon(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedBlocks<Float32Format, 8, 32>(at, n, to, BlockFloat<8>);
}
void ReadLimitedFloatPlanar_neon(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedBlocks<Float32Format, 4, 16>(at, n, to, BlockFloat<4>);
}

#endif
