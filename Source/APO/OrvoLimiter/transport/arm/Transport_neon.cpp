// AArch64 Advanced SIMD variants: input and output passes that convert four frames at a time (the engine runs
// between them; nothing is fused here). The host's integer samples are little-endian, as these builds are (see
// ORVO_HAVE_NEON), so a vector load sees them in order.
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

float32x4_t Clamp(float32x4_t x)
{
    const float32x4_t high = vdupq_n_f32(CLAMP_HIGH);
    const float32x4_t low = vdupq_n_f32(CLAMP_LOW);
    const float32x4_t clamped = vbslq_f32(vcgtq_f32(x, high), high, x);
    return vbslq_f32(vcltq_f32(clamped, low), low, clamped);
}

// Limited output, four frames at a time, exactly as the format's WriteLimited writes one sample: integers
// clamped with compares and selects written as ClampOutput's tests are (NEON's min and max differ from them on
// NaN), times the scaled full scale, truncated toward zero; floats times the gain. Every store is exact-width.
template <std::size_t STEP>
void WriteLimited16(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                    std::uint32_t scaledFullScale)
{
    std::uint8_t* const left = at->outLeft;
    std::uint8_t* const right = STEP == 4 ? left + 2 : at->outRight;
    const float32x4_t scale = vdupq_n_f32(static_cast<float>(scaledFullScale));
    const std::uint32_t blocks = n / 4 * 4;
    for (std::uint32_t i = 0; i < blocks; i += 4) {
        // The low 16 bits of each value, as Pcm16Bits::Write stores them.
        const int16x4_t l = vmovn_s32(vcvtq_s32_f32(vmulq_f32(scale, Clamp(vld1q_f32(from[0] + i)))));
        const int16x4_t r = vmovn_s32(vcvtq_s32_f32(vmulq_f32(scale, Clamp(vld1q_f32(from[1] + i)))));
        if (STEP == 4) {
            vst2_s16(reinterpret_cast<std::int16_t*>(left + i * STEP), int16x4x2_t{{l, r}});
        } else {
            vst1_s16(reinterpret_cast<std::int16_t*>(left + i * STEP), l);
            vst1_s16(reinterpret_cast<std::int16_t*>(right + i * STEP), r);
        }
    }
    for (std::uint32_t i = blocks; i < n; ++i) {
        Pcm16Format::WriteLimited(left + i * STEP, from[0][i], gain, scaledFullScale);
        Pcm16Format::WriteLimited(right + i * STEP, from[1][i], gain, scaledFullScale);
    }
}

// Bytes 1 to 3 of each lane: the low three bytes of the value shifted right by 8, as Pcm24Bits::Write stores it.
void Store24(std::uint8_t* at, int32x4_t v)
{
    static const std::uint8_t PICK[16] = {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 255, 255, 255, 255};
    const uint8x16_t packed = vqtbl1q_u8(vreinterpretq_u8_s32(v), vld1q_u8(PICK));
    vst1_u8(at, vget_low_u8(packed));
    vst1q_lane_u32(reinterpret_cast<std::uint32_t*>(at + 8), vreinterpretq_u32_u8(packed), 2);
}

template <std::size_t STEP>
void WriteLimited24(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                    std::uint32_t scaledFullScale)
{
    std::uint8_t* const left = at->outLeft;
    std::uint8_t* const right = STEP == 6 ? left + 3 : at->outRight;
    const float32x4_t scale = vdupq_n_f32(static_cast<float>(scaledFullScale));
    const std::uint32_t blocks = n / 4 * 4;
    for (std::uint32_t i = 0; i < blocks; i += 4) {
        const int32x4_t l = vcvtq_s32_f32(vmulq_f32(scale, Clamp(vld1q_f32(from[0] + i))));
        const int32x4_t r = vcvtq_s32_f32(vmulq_f32(scale, Clamp(vld1q_f32(from[1] + i))));
        if (STEP == 6) {
            const int32x4x2_t frames = vzipq_s32(l, r); // left, right, left, right
            Store24(left + i * STEP, frames.val[0]);
            Store24(left + i * STEP + 12, frames.val[1]);
        } else {
            Store24(left + i * STEP, l);
            Store24(right + i * STEP, r);
        }
    }
    for (std::uint32_t i = blocks; i < n; ++i) {
        Pcm24Format::WriteLimited(left + i * STEP, from[0][i], gain, scaledFullScale);
        Pcm24Format::WriteLimited(right + i * STEP, from[1][i], gain, scaledFullScale);
    }
}

// Any NaN becomes Float32Format::PRODUCT_NAN, as WriteLimited writes it.
float32x4_t ProductNan(float32x4_t y)
{
    const uint32x4_t magnitude = vandq_u32(vreinterpretq_u32_f32(y), vdupq_n_u32(0x7FFFFFFFu));
    const uint32x4_t nan = vcgtq_u32(magnitude, vdupq_n_u32(0x7F800000u));
    return vreinterpretq_f32_u32(vbslq_u32(nan, vdupq_n_u32(Float32Format::PRODUCT_NAN), vreinterpretq_u32_f32(y)));
}

template <std::size_t STEP>
void WriteLimitedFloat(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                       std::uint32_t scaledFullScale)
{
    std::uint8_t* const left = at->outLeft;
    std::uint8_t* const right = STEP == 8 ? left + 4 : at->outRight;
    const float32x4_t g = vdupq_n_f32(gain);
    const std::uint32_t blocks = n / 4 * 4;
    for (std::uint32_t i = 0; i < blocks; i += 4) {
        const float32x4_t l = ProductNan(vmulq_f32(vld1q_f32(from[0] + i), g));
        const float32x4_t r = ProductNan(vmulq_f32(vld1q_f32(from[1] + i), g));
        if (STEP == 8) {
            vst2q_f32(reinterpret_cast<float*>(left + i * STEP), float32x4x2_t{{l, r}});
        } else {
            vst1q_f32(reinterpret_cast<float*>(left + i * STEP), l);
            vst1q_f32(reinterpret_cast<float*>(right + i * STEP), r);
        }
    }
    for (std::uint32_t i = blocks; i < n; ++i) {
        Float32Format::WriteLimited(left + i * STEP, from[0][i], gain, scaledFullScale);
        Float32Format::WriteLimited(right + i * STEP, from[1][i], gain, scaledFullScale);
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

void WriteLimited16Interleaved_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                    std::uint32_t scaledFullScale)
{
    WriteLimited16<4>(at, from, n, gain, scaledFullScale);
}
void WriteLimited16Planar_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                               std::uint32_t scaledFullScale)
{
    WriteLimited16<2>(at, from, n, gain, scaledFullScale);
}
void WriteLimited24Interleaved_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                    std::uint32_t scaledFullScale)
{
    WriteLimited24<6>(at, from, n, gain, scaledFullScale);
}
void WriteLimited24Planar_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                               std::uint32_t scaledFullScale)
{
    WriteLimited24<3>(at, from, n, gain, scaledFullScale);
}
void WriteLimitedFloatInterleaved_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                       std::uint32_t scaledFullScale)
{
    WriteLimitedFloat<8>(at, from, n, gain, scaledFullScale);
}
void WriteLimitedFloatPlanar_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                  std::uint32_t scaledFullScale)
{
    WriteLimitedFloat<4>(at, from, n, gain, scaledFullScale);
}

#endif
