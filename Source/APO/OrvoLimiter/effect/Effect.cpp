// Instance lifecycle and the per-frame crossfade ramp.
#include "LimiterEffect.h"

#include <cstdlib>

void ResetBypassState(LimiterEffect* instance)
{
    instance->bypassState = 0;
    instance->fadeRate = 0.0f;
    instance->fadeGain = 1.0f;
    instance->fadeTime = DEFAULT_FADE_TIME;
    instance->pendingBypass = 0;
}

namespace {

void FreeScratch(float** buffers)
{
    if (buffers == nullptr) return;
    std::free(buffers[0]);
    std::free(buffers[1]);
    std::free(buffers);
}

// Two channel pointers, each to SCRATCH_FRAMES floats; null (with nothing left allocated) when memory runs out.
float** AllocateScratchPair()
{
    auto buffers = static_cast<float**>(std::calloc(2, sizeof(float*)));
    if (buffers == nullptr) return nullptr;
    for (int channel = 0; channel < 2; ++channel) {
        buffers[channel] = static_cast<float*>(std::malloc(SCRATCH_FRAMES * sizeof(float)));
        if (buffers[channel] == nullptr) {
            FreeScratch(buffers);
            return nullptr;
        }
    }
    return buffers;
}

} // namespace

extern "C" ORVO_API LimiterEffect* ORVO_CALL InitEffect(std::uint8_t sampleBits, std::uint8_t channelCount,
                                                        std::uint8_t interleaved, std::uint32_t sampleRate)
{
    if ((sampleBits != 16 && sampleBits != 24 && sampleBits != 32) || channelCount != 2) return nullptr;

    auto instance = static_cast<LimiterEffect*>(std::malloc(sizeof(LimiterEffect)));
    if (instance == nullptr) return nullptr;
    instance->scratchIn = AllocateScratchPair();
    instance->scratchOut = instance->scratchIn != nullptr ? AllocateScratchPair() : nullptr;
    if (instance->scratchOut == nullptr) {
        FreeScratch(instance->scratchIn);
        FreeScratch(instance->scratchOut);
        std::free(instance);
        return nullptr;
    }

    instance->sampleRate = sampleRate;
    instance->interleaved = interleaved;
    instance->sampleBits = sampleBits;
    instance->channelCount = 2;
    SelectTransport(instance, BestInstructionSet());
    ResetLimiter(&instance->settings, EngineSampleRate(sampleRate), &instance->engine);
    ResetBypassState(instance);
    return instance;
}

extern "C" ORVO_API void ORVO_CALL ReinitEffect(LimiterEffect* instance, std::uint8_t sampleBits,
                                                std::uint8_t channelCount, std::uint8_t interleaved,
                                                std::uint32_t sampleRate)
{
    if (instance == nullptr) return;
    instance->sampleRate = sampleRate;
    instance->sampleBits = sampleBits;
    instance->channelCount = channelCount;
    instance->interleaved = interleaved;
    SelectTransport(instance, BestInstructionSet());
    ResetLimiter(&instance->settings, EngineSampleRate(sampleRate), &instance->engine);
    ResetBypassState(instance);
}

extern "C" ORVO_API std::int32_t ORVO_CALL Deallocate(LimiterEffect* instance)
{
    if (instance == nullptr) return RESULT_OK;
    FreeScratch(instance->scratchIn);
    FreeScratch(instance->scratchOut);
    std::free(instance);
    return RESULT_OK;
}

void StepFade(LimiterEffect* instance, float* gainOut, std::uint32_t* scaledOut, std::uint32_t fullScale)
{
    if (instance->fadeRate == 0.0f) return;

    const float gain = (1.0f / instance->engine.sampleRate) * instance->fadeRate + instance->fadeGain;
    instance->fadeGain = gain;
    if (gain < 0.0f) {
        instance->fadeGain = 0.0f;
        instance->bypassState = instance->pendingBypass;
        instance->fadeRate = -instance->fadeRate;
    } else if (gain > 1.0f) {
        instance->fadeGain = 1.0f;
        instance->fadeRate = 0.0f;
    }

    *gainOut = instance->fadeGain;
    *scaledOut = static_cast<std::uint32_t>(static_cast<float>(fullScale) * instance->fadeGain);
}
