// The LV2 wrapper: one library instance per plugin instance, driven on the planar float path.
//
// Real-time safety: run() only reads the control ports, calls SetParam when a control changed and calls Process;
// nothing there allocates, locks or does I/O. All memory is taken in instantiate().
#include "OrvoLimiter.h"

#include <lv2/core/lv2.h>

#include <cstdint>
#include <new>

namespace {

constexpr const char* PLUGIN_URI = "urn:orvolimiter:limiter";

// Port indices; they must match orvolimiter.ttl.
enum Port : std::uint32_t {
    PORT_IN_L = 0,
    PORT_IN_R = 1,
    PORT_OUT_L = 2,
    PORT_OUT_R = 3,
    PORT_ENABLED = 4,
    PORT_FADE_TIME = 5,
    PORT_LATENCY = 6,
};

// The fade time control's range as the plugin declares it; hosts may send anything, so values are clamped.
constexpr std::int32_t FADE_TIME_DEFAULT_MS = 200;
constexpr std::int32_t FADE_TIME_MAX_MS = 10000;

struct Plugin {
    LimiterEffect* effect;
    std::uint32_t sampleRate;
    const float* input[2];
    float* output[2];
    const float* enabledPort;
    const float* fadeTimePort;
    float* latencyPort;
    bool enabled;            // the state last requested from the library
    std::int32_t fadeTimeMs; // the fade time last given to the library
    bool started;            // false until the first run() after activate()
};

std::uint32_t RateToInt(double rate)
{
    if (!(rate > 0.0)) return 0;
    if (rate >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(rate + 0.5);
}

std::int32_t FadeTimeFromPort(const float* port)
{
    if (port == nullptr) return FADE_TIME_DEFAULT_MS;
    const float value = *port;
    if (!(value > 0.0f)) return 0; // negative and NaN: the shortest fade, never the library's "no fade" case
    if (value >= static_cast<float>(FADE_TIME_MAX_MS)) return FADE_TIME_MAX_MS;
    return static_cast<std::int32_t>(value + 0.5f);
}

// A toggled port is on above zero and off at or below it; NaN keeps the previous state.
bool EnabledFromPort(const float* port, bool previous)
{
    if (port == nullptr) return true;
    const float value = *port;
    if (value > 0.0f) return true;
    if (value <= 0.0f) return false;
    return previous;
}

void ResetState(Plugin* plugin)
{
    plugin->enabled = true;
    plugin->fadeTimeMs = FADE_TIME_DEFAULT_MS;
    plugin->started = false;
}

LV2_Handle Instantiate(const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const*)
{
    Plugin* plugin = new (std::nothrow) Plugin{};
    if (plugin == nullptr) return nullptr;
    plugin->sampleRate = RateToInt(sampleRate);
    plugin->effect = InitEffect(32, 2, 0, plugin->sampleRate);
    if (plugin->effect == nullptr) {
        delete plugin;
        return nullptr;
    }
    ResetState(plugin);
    return plugin;
}

void ConnectPort(LV2_Handle handle, std::uint32_t port, void* data)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    switch (port) {
    case PORT_IN_L:
        plugin->input[0] = static_cast<const float*>(data);
        break;
    case PORT_IN_R:
        plugin->input[1] = static_cast<const float*>(data);
        break;
    case PORT_OUT_L:
        plugin->output[0] = static_cast<float*>(data);
        break;
    case PORT_OUT_R:
        plugin->output[1] = static_cast<float*>(data);
        break;
    case PORT_ENABLED:
        plugin->enabledPort = static_cast<const float*>(data);
        break;
    case PORT_FADE_TIME:
        plugin->fadeTimePort = static_cast<const float*>(data);
        break;
    case PORT_LATENCY:
        plugin->latencyPort = static_cast<float*>(data);
        break;
    default:
        break;
    }
}

void Activate(LV2_Handle handle)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    // A host activates to start a new stream: clear the delay line and the bypass state as a new instance has.
    ReinitEffect(plugin->effect, 32, 2, 0, plugin->sampleRate);
    ResetState(plugin);
    if (plugin->latencyPort != nullptr) *plugin->latencyPort = static_cast<float>(ORVO_LATENCY_FRAMES);
}

void ApplyControls(Plugin* plugin)
{
    // The fade time first, so that a switch made in the same cycle already fades over the new time.
    const std::int32_t fadeTimeMs = FadeTimeFromPort(plugin->fadeTimePort);
    if (fadeTimeMs != plugin->fadeTimeMs) {
        SetParam(plugin->effect, PARAM_FADE_TIME_MS, &fadeTimeMs);
        plugin->fadeTimeMs = fadeTimeMs;
    }
    const bool enabled = EnabledFromPort(plugin->enabledPort, plugin->enabled);
    if (!plugin->started) {
        // A stream that starts bypassed has no audio to fade from: switch at once.
        if (!enabled) {
            const std::int32_t value = BYPASS_ON;
            SetParam(plugin->effect, PARAM_BYPASS, &value);
        }
    } else if (enabled != plugin->enabled) {
        const std::int32_t value = (enabled ? 0 : BYPASS_ON) | BYPASS_FADE;
        SetParam(plugin->effect, PARAM_BYPASS, &value);
    }
    plugin->enabled = enabled;
    plugin->started = true;
}

void Run(LV2_Handle handle, std::uint32_t frameCount)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    if (plugin->latencyPort != nullptr) *plugin->latencyPort = static_cast<float>(ORVO_LATENCY_FRAMES);
    ApplyControls(plugin);
    if (plugin->input[0] == nullptr || plugin->input[1] == nullptr || plugin->output[0] == nullptr ||
        plugin->output[1] == nullptr) {
        return;
    }
    // Process takes the frame count modulo 65536, so the host's block goes in pieces the library takes whole.
    // Each piece reads all of its input before it writes, so ports that share a buffer (in place) stay correct.
    for (std::uint32_t done = 0; done < frameCount;) {
        std::uint32_t frames = frameCount - done;
        if (frames > ORVO_MAX_BLOCK_FRAMES) frames = ORVO_MAX_BLOCK_FRAMES;
        const float* in[2] = {plugin->input[0] + done, plugin->input[1] + done};
        float* out[2] = {plugin->output[0] + done, plugin->output[1] + done};
        Process(in, out, plugin->effect, frames);
        done += frames;
    }
}

void Cleanup(LV2_Handle handle)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    Deallocate(plugin->effect);
    delete plugin;
}

const void* ExtensionData(const char*)
{
    return nullptr;
}

const LV2_Descriptor DESCRIPTOR = {
    PLUGIN_URI, Instantiate, ConnectPort, Activate, Run, nullptr, Cleanup, ExtensionData,
};

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index)
{
    return index == 0 ? &DESCRIPTOR : nullptr;
}
