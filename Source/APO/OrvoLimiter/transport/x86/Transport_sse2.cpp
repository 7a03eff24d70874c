// SSE2 variants: input passes that convert four frames per instruction, and the fused path.
//
// The fused path is the one place where the transport works inside the engine's loop. While no ramp runs, a
// limited piece is read into the scratch input as everywhere else, but the SSE2 engine loop then converts each
// frame's output into the host's format itself instead of storing it to the scratch output for a pass of its
// own: the loop waits on its gain recursion most of the time, and the conversion fills that wait. Measured with
// a separate output pass (SSE2 too, four frames per instruction), Process took 1.11-1.13 times the engine's time
// at 1024 frames instead of 1.03-1.07, over the 1.1 that the transport may cost. Converting the input inside the
// loop instead was measured slower than the input pass: every operation there competes with the recursion.
#include "../SampleFormats.h"
#include "../Variants.h"

#if ORVO_HAVE_SSE2
#include "../../limiter/x86/StereoLoop_sse2.h"

namespace {

// Four frames' integer samples, one per lane, as Bits::Read gives them.
template <std::size_t STEP>
void ReadBlock16(const std::uint8_t* left, const std::uint8_t* right, __m128i* l, __m128i* r)
{
    if (STEP == 4) { // a frame per 32-bit lane, left sample in its low half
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

// Four consecutive packed 24-bit samples (a 16-byte read, of which 12 bytes are used), each in the upper three
// bytes of its lane.
__m128i Unpack24(const std::uint8_t* at)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i first = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
    const __m128i second = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
    return _mm_slli_epi32(_mm_unpacklo_epi64(first, second), 8);
}

template <std::size_t STEP>
void ReadBlock24(const std::uint8_t* left, const std::uint8_t* right, __m128i* l, __m128i* r)
{
    if (STEP == 6) {
        const __m128 frames01 = _mm_castsi128_ps(Unpack24(left)); // left, right, left, right
        const __m128 frames23 = _mm_castsi128_ps(Unpack24(left + 12));
        *l = _mm_castps_si128(_mm_shuffle_ps(frames01, frames23, _MM_SHUFFLE(2, 0, 2, 0)));
        *r = _mm_castps_si128(_mm_shuffle_ps(frames01, frames23, _MM_SHUFFLE(3, 1, 3, 1)));
    } else {
        *l = Unpack24(left);
        *r = Unpack24(right);
    }
}

// Reach: how far past a block's first sample its reads go.
template <typename F, std::size_t STEP, std::size_t REACH, typename Block>
void ReadLimitedPcm(const StereoCursors* at, std::uint32_t n, float* const* to, Block block)
{
    const std::uint8_t* const left = at->inLeft;
    const std::uint8_t* const right = STEP == 2 * F::BYTES ? at->inLeft + F::BYTES : at->inRight;
    const __m128 scale = _mm_set1_ps(F::BITS::INPUT_SCALE);
    const std::uint32_t blocks = FramesInBlocks(n, STEP, REACH);
    for (std::uint32_t i = 0; i < blocks; i += 4) {
        __m128i l;
        __m128i r;
        block(left + i * STEP, right + i * STEP, &l, &r);
        _mm_storeu_ps(to[0] + i, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
        _mm_storeu_ps(to[1] + i, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
    }
    for (std::uint32_t i = blocks; i < n; ++i) {
        to[0][i] = F::ReadLimited(left + i * STEP);
        to[1][i] = F::ReadLimited(right + i * STEP);
    }
}

// NaN (exponent all ones, mantissa not 0) becomes +0, judged by the bits as Float32Format::ReadLimited does.
__m128 ScreenNan(__m128 x)
{
    const __m128i magnitude = _mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(0x7FFFFFFF));
    return _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7F800000))), x);
}

template <std::size_t STEP> void ReadLimitedFloat(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    const std::uint8_t* const left = at->inLeft;
    const std::uint8_t* const right = STEP == 8 ? at->inLeft + 4 : at->inRight;
    const std::uint32_t blocks = FramesInBlocks(n, STEP, 4 * STEP);
    for (std::uint32_t i = 0; i < blocks; i += 4) {
        if (STEP == 8) {
            const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(left + i * STEP));
            const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(left + i * STEP + 16));
            _mm_storeu_ps(to[0] + i, ScreenNan(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
            _mm_storeu_ps(to[1] + i, ScreenNan(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        } else {
            _mm_storeu_ps(to[0] + i, ScreenNan(_mm_loadu_ps(reinterpret_cast<const float*>(left + i * STEP))));
            _mm_storeu_ps(to[1] + i, ScreenNan(_mm_loadu_ps(reinterpret_cast<const float*>(right + i * STEP))));
        }
    }
    for (std::uint32_t i = blocks; i < n; ++i) {
        to[0][i] = Float32Format::ReadLimited(left + i * STEP);
        to[1][i] = Float32Format::ReadLimited(right + i * STEP);
    }
}

// The fused path's output: each frame's engine output in lanes 0 and 1, converted and written at the frame's
// positions exactly as the format's WriteLimited writes one sample. STEP 0: the instance's own stride.
template <typename F, std::size_t STEP> struct HostOutput {
    std::uint8_t* left;
    std::uint8_t* right;
    std::size_t stride;
    float gain;

    std::size_t Offset(std::int32_t frame) const
    {
        return static_cast<std::size_t>(frame) * (STEP != 0 ? STEP : stride);
    }

    // Floats: times the gain; VIA_DOUBLE: the stretch carries subnormal audio, whose float products are slow
    // (see MultiplyViaDouble). Integers: min(high, x) is "x > high ? high : x" and max(low, t) is
    // "t < low ? low : t" (NaN passes both, as through ClampOutput), times the full scale, and the truncation a
    // scalar cast compiles to on this processor. Integer audio never carries subnormals.
    template <bool VIA_DOUBLE> void Store(std::int32_t frame, __m128 out) const
    {
        const std::size_t o = Offset(frame);
        if constexpr (F::FULL_SCALE == 1) {
            const __m128 g = _mm_set1_ps(gain);
            const __m128 product = VIA_DOUBLE ? stereo_sse2::MultiplyViaDouble(out, g) : _mm_mul_ps(out, g);
            // Any NaN becomes Float32Format::PRODUCT_NAN, judged by the bits (a compare is slow on subnormals).
            const __m128i magnitude = _mm_and_si128(_mm_castps_si128(product), _mm_set1_epi32(0x7FFFFFFF));
            const __m128i nan = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7F800000));
            const __m128 y = _mm_castsi128_ps(
                _mm_or_si128(_mm_andnot_si128(nan, _mm_castps_si128(product)),
                             _mm_and_si128(nan, _mm_set1_epi32(static_cast<int>(Float32Format::PRODUCT_NAN)))));
            const float l = _mm_cvtss_f32(y);
            const float r = stereo_sse2::Lane1(y);
            std::memcpy(left + o, &l, sizeof(l));
            std::memcpy(right + o, &r, sizeof(r));
        } else {
            const __m128 clamped = _mm_max_ps(_mm_set1_ps(CLAMP_LOW), _mm_min_ps(_mm_set1_ps(CLAMP_HIGH), out));
            const __m128i v = _mm_cvttps_epi32(_mm_mul_ps(_mm_set1_ps(static_cast<float>(F::FULL_SCALE)), clamped));
            F::BITS::Write(left + o, _mm_cvtsi128_si32(v));
            F::BITS::Write(right + o, _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 1, 1, 1))));
        }
    }
};

// No ramp runs: the gain is the instance's fade gain (1), and the integer full scale is unscaled.
template <typename F, std::size_t STEP>
void RunLimited(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    instance->transport.readLimited(at, n, instance->scratchIn);
    const HostOutput<F, STEP> out{at->outLeft, STEP == 2 * F::BYTES ? at->outLeft + F::BYTES : at->outRight, at->stride,
                                  instance->fadeGain};
    stereo_sse2::RunStereo(instance->scratchIn, out, static_cast<std::int32_t>(n), &instance->engine);
}

} // namespace

void ReadLimited16Interleaved_sse2(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedPcm<Pcm16Format, 4, 16>(at, n, to, ReadBlock16<4>);
}
void ReadLimited16Planar_sse2(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedPcm<Pcm16Format, 2, 8>(at, n, to, ReadBlock16<2>);
}
// Interleaved, four frames are two 16-byte reads, 12 bytes apart; planar, one per channel.
void ReadLimited24Interleaved_sse2(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedPcm<Pcm24Format, 6, 12 + 16>(at, n, to, ReadBlock24<6>);
}
void ReadLimited24Planar_sse2(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedPcm<Pcm24Format, 3, 16>(at, n, to, ReadBlock24<3>);
}
void ReadLimitedFloatInterleaved_sse2(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedFloat<8>(at, n, to);
}
void ReadLimitedFloatPlanar_sse2(const StereoCursors* at, std::uint32_t n, float* const* to)
{
    ReadLimitedFloat<4>(at, n, to);
}

void RunLimited16Interleaved_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Pcm16Format, 4>(at, instance, n);
}
void RunLimited16Planar_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Pcm16Format, 2>(at, instance, n);
}
void RunLimited16Strided_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Pcm16Format, 0>(at, instance, n);
}
void RunLimited24Interleaved_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Pcm24Format, 6>(at, instance, n);
}
void RunLimited24Planar_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Pcm24Format, 3>(at, instance, n);
}
void RunLimited24Strided_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Pcm24Format, 0>(at, instance, n);
}
void RunLimitedFloatInterleaved_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Float32Format, 8>(at, instance, n);
}
void RunLimitedFloatPlanar_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Float32Format, 4>(at, instance, n);
}
void RunLimitedFloatStrided_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    RunLimited<Float32Format, 0>(at, instance, n);
}

#endif
