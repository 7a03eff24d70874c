// The engine's stereo loop in SSE2 on the planar scratch buffers.
#include "../LimiterEngine.h"

#if ORVO_HAVE_SSE2
#include "StereoLoop_sse2.h"

namespace {

struct PlanarOutput {
    float* const* outputs;

    template <bool> void Store(std::int32_t frame, __m128 out) const
    {
        outputs[0][frame] = _mm_cvtss_f32(out);
        outputs[1][frame] = stereo_sse2::Lane1(out);
    }
};

} // namespace

void ProcessStereoBlock_sse2(float* const* inputs, float* const* outputs, std::int32_t frameCount,
                             LimiterEngine* engine)
{
    stereo_sse2::RunStereo(inputs, PlanarOutput{outputs}, frameCount, engine);
}

#endif
