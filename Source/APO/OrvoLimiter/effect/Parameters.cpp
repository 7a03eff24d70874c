// The host's control channel: bypass switches, fade time and the limiter reset.
#include "LimiterEffect.h"

extern "C" ORVO_API std::int32_t ORVO_CALL SetParam(LimiterEffect* instance, std::uint32_t paramId,
                                                    const std::int32_t* value)
{
    if (instance == nullptr) return RESULT_NULL_POINTER;
    switch (paramId) {
    case PARAM_RESET_LIMITER:
        ResetLimiter(&instance->settings, EngineSampleRate(instance->sampleRate), &instance->engine);
        return RESULT_OK;
    case PARAM_BYPASS: {
        if (value == nullptr) return RESULT_NULL_POINTER;
        const std::int32_t bypass = *value & BYPASS_ON;
        instance->pendingBypass = bypass;
        if ((*value & BYPASS_FADE) != 0)
            instance->fadeRate = -(2.0f / instance->fadeTime);
        else
            instance->bypassState = bypass;
        return RESULT_OK;
    }
    case PARAM_FADE_TIME_MS:
        if (value == nullptr) return RESULT_NULL_POINTER;
        instance->fadeTime = static_cast<float>(*value) / 1000.0f;
        return RESULT_OK;
    default:
        return RESULT_UNKNOWN_PARAM;
    }
}

extern "C" ORVO_API std::int32_t ORVO_CALL GetParam(LimiterEffect* instance, std::uint32_t paramId)
{
    if (instance == nullptr) return RESULT_UNKNOWN_PARAM;
    switch (paramId) {
    case PARAM_BYPASS:
        return instance->bypassState;
    case PARAM_FADE_TIME_MS:
        return TruncateToInt32(instance->fadeTime * 1000.0f);
    default:
        return RESULT_UNKNOWN_PARAM;
    }
}
