// The plan every sample path follows: snapshot, input pass, engine, output pass under the crossfade.
#ifndef ORVO_SAMPLE_PATH_H
#define ORVO_SAMPLE_PATH_H

#include "Transport.h"

// Format supplies: bytes (sample size), fullScale (StepFade's integer full scale), Load (host sample to scratch
// value, scaled to the engine when limiting) and Store (scratch value to host sample under the fade).
template <typename Format>
std::int32_t RunSamplePath(const void* input, void* output, LimiterEffect* instance, std::uint32_t frameCount)
{
    std::uint32_t remaining = frameCount & 0xFFFFu;
    if (remaining == 0) return RESULT_OK;
    StereoCursors at;
    const std::int32_t layout = ResolveLayout(input, output, instance, Format::bytes, &at);
    if (layout != RESULT_OK) return layout;

    const bool limiting = instance->bypassState == 0;
    float gain = instance->fadeGain;
    std::uint32_t scaledFullScale = Format::fullScale;
    float* const* in = instance->scratchIn;
    float* const* source = limiting ? instance->scratchOut : instance->scratchIn;

    // Calls longer than the scratch buffers run in pieces; the snapshot, the gain and the scaled full scale carry
    // across them, so the result equals one long call. Each frame is read before it is written, so in-place
    // buffers stay correct across pieces too.
    while (remaining > 0) {
        const std::uint32_t n = remaining < SCRATCH_FRAMES ? remaining : SCRATCH_FRAMES;
        for (std::uint32_t i = 0; i < n; ++i) {
            in[0][i] = Format::Load(at.inLeft, limiting);
            in[1][i] = Format::Load(at.inRight, limiting);
            at.inLeft += at.stride;
            at.inRight += at.stride;
        }
        if (limiting)
            ProcessStereoBlock(instance->scratchIn, instance->scratchOut, static_cast<std::int32_t>(n),
                               &instance->engine);
        for (std::uint32_t i = 0; i < n; ++i) {
            StepFade(instance, &gain, &scaledFullScale, Format::fullScale);
            Format::Store(at.outLeft, source[0][i], gain, scaledFullScale, limiting);
            Format::Store(at.outRight, source[1][i], gain, scaledFullScale, limiting);
            at.outLeft += at.stride;
            at.outRight += at.stride;
        }
        remaining -= n;
    }
    return RESULT_OK;
}

#endif
