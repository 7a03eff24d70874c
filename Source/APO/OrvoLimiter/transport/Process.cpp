// Process: picks the sample path; the layout rules; the float path.
#include "SamplePath.h"

#include <cstring>

std::int32_t ResolveLayout(const void* input, void* output, const LimiterEffect* instance, std::size_t sampleSize,
                           StereoCursors* cursors)
{
    if (instance->interleaved != 0 && instance->channelCount < 2) return RESULT_UNSUPPORTED_FORMAT;
    if (input == nullptr || output == nullptr) return RESULT_NULL_POINTER;
    if (instance->interleaved != 0) {
        cursors->inLeft = static_cast<const std::uint8_t*>(input);
        cursors->inRight = cursors->inLeft + sampleSize;
        cursors->outLeft = static_cast<std::uint8_t*>(output);
        cursors->outRight = cursors->outLeft + sampleSize;
        cursors->stride = instance->channelCount * sampleSize;
        return RESULT_OK;
    }
    const auto inputs = static_cast<const void* const*>(input);
    const auto outputs = static_cast<void* const*>(output);
    cursors->inLeft = static_cast<const std::uint8_t*>(inputs[0]);
    cursors->inRight = static_cast<const std::uint8_t*>(inputs[1]);
    cursors->outLeft = static_cast<std::uint8_t*>(outputs[0]);
    cursors->outRight = static_cast<std::uint8_t*>(outputs[1]);
    cursors->stride = sampleSize;
    if (cursors->inLeft == nullptr || cursors->inRight == nullptr || cursors->outLeft == nullptr ||
        cursors->outRight == nullptr)
        return RESULT_NULL_POINTER;
    return RESULT_OK;
}

extern "C" ORVO_API std::int32_t ORVO_CALL Process(const void* input, void* output, LimiterEffect* instance,
                                                   std::uint32_t frameCount)
{
    if (instance == nullptr) return RESULT_NULL_POINTER;
    const std::uint32_t bytesPerSample = instance->sampleBits / 8u;
    if (bytesPerSample == 2 || bytesPerSample == 3)
        return ProcessInteger(input, output, instance, frameCount, bytesPerSample);
    return ProcessFloat(input, output, instance, frameCount);
}

namespace {

struct FloatSample {
    static constexpr std::size_t bytes = 4;
    static constexpr std::uint32_t fullScale = 1;
    static constexpr bool unitGainKeepsBytes = false; // x * 1 quiets a signalling NaN
    static constexpr bool convertsBlocks = false;     // a float's load is no dearer in the loop than a scratch load

    // A NaN would poison the channel's gain and filter for ever, so the limiter hears it as silence instead.
    // Bypassed audio is passed on untouched. The test looks at the bit pattern (exponent all ones, mantissa not
    // 0), which says exactly what x != x says; a floating-point compare is slow on subnormal input.
    static float Load(const std::uint8_t* at, bool limiting)
    {
        float x;
        std::uint32_t bits;
        std::memcpy(&x, at, sizeof(x));
        std::memcpy(&bits, at, sizeof(bits));
        return limiting && (bits & 0x7FFFFFFFu) > 0x7F800000u ? 0.0f : x;
    }

    static void Store(std::uint8_t* at, float source, float gain, std::uint32_t, bool)
    {
        const float y = source * gain;
        std::memcpy(at, &y, sizeof(y));
    }

    static float LoadAhead(const std::uint8_t* at, bool limiting) { return Load(at, limiting); }
    static void StoreAhead(std::uint8_t* at, float source, float gain, std::uint32_t scaledFullScale, bool limiting)
    {
        Store(at, source, gain, scaledFullScale, limiting);
    }

#if ORVO_STEREO_SSE2
    template <bool> static __m128 LoadLimitedPair(const std::uint8_t* left, const std::uint8_t* right)
    {
        return stereo_loop::Pair(Load(left, true), Load(right, true));
    }

    // VIA_DOUBLE: the stretch carries subnormal audio, whose float products are slow (see MultiplyViaDouble).
    template <bool VIA_DOUBLE>
    static void StoreLimitedPair(std::uint8_t* left, std::uint8_t* right, __m128 source, float gain, std::uint32_t)
    {
        const __m128 g = _mm_set1_ps(gain);
        const __m128 y = VIA_DOUBLE ? stereo_loop::MultiplyViaDouble(source, g) : _mm_mul_ps(source, g);
        const float l = _mm_cvtss_f32(y);
        const float r = _mm_cvtss_f32(_mm_shuffle_ps(y, y, _MM_SHUFFLE(1, 1, 1, 1)));
        std::memcpy(left, &l, sizeof(l));
        std::memcpy(right, &r, sizeof(r));
    }
#endif
};

} // namespace

std::int32_t ProcessFloat(const void* input, void* output, LimiterEffect* instance, std::uint32_t frameCount)
{
    return RunSamplePath<FloatSample>(input, output, instance, frameCount);
}
