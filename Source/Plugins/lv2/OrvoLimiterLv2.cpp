// The LV2 wrapper: the ports on the front-end layer's bypass that keeps the latency, so that the plugin's
// latency never changes (OrvoFrontEnd.h explains the design), and its gain readout on the meter port.
//
// Real-time safety: run() reads the control ports and calls the layer, which allocates, locks and does I/O
// nowhere; all memory is taken in instantiate().
#include "OrvoFrontEnd.h"
#include "OrvoLimiter.h"

#include <lv2/core/lv2.h>

#include <cstdint>
#include <new>

namespace {

namespace fe = orvo::frontend;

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
    PORT_GAIN_REDUCTION = 7,
};

// The fade time control's range as the plugin declares it; hosts may send anything, so values are clamped.
constexpr std::int32_t FADE_TIME_DEFAULT_MS = 200;
constexpr std::int32_t FADE_TIME_MAX_MS = 10000;
// The gain-reduction port's declared maximum: this limiter's reduction is mostly 1 to 6 dB, which a meter
// reaching 60 dB showed as a sliver.
constexpr float GAIN_REDUCTION_MAX_DB = 20.0f;

struct Plugin {
    fe::LatentBypass bypass;
    float idleGain;
    const float* input[2];
    float* output[2];
    const float* enabledPort;
    const float* fadeTimePort;
    float* latencyPort;
    float* gainReductionPort;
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
    if (!(value > 0.0f)) return 0; // negative and NaN: no fade
    if (value >= static_cast<float>(FADE_TIME_MAX_MS)) return FADE_TIME_MAX_MS;
    return static_cast<std::int32_t>(value + 0.5f);
}

// The enabled port is on above zero and off at or below it, as LV2 defines it; NaN keeps the previous state.
bool EnabledFromPort(const float* port, bool previous)
{
    if (port == nullptr) return true;
    const float value = *port;
    if (value > 0.0f) return true;
    if (value <= 0.0f) return false;
    return previous;
}

LV2_Handle Instantiate(const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const*)
{
    Plugin* plugin = new (std::nothrow) Plugin{};
    if (plugin == nullptr) return nullptr;
    const std::uint32_t rate = RateToInt(sampleRate);
    if (!fe::InitLatentBypass(&plugin->bypass, rate)) {
        delete plugin;
        return nullptr;
    }
    plugin->idleGain = fe::MeasureIdleGain(rate);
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
    case PORT_GAIN_REDUCTION:
        plugin->gainReductionPort = static_cast<float*>(data);
        break;
    default:
        break;
    }
}

void Activate(LV2_Handle handle)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    // A host activates to start a new stream: nothing of the previous one may come out of this one.
    fe::SetLatentBypassFadeTime(&plugin->bypass, FADE_TIME_DEFAULT_MS);
    fe::ResetLatentBypass(&plugin->bypass);
    fe::SwitchLatentBypass(&plugin->bypass, true, false);
    if (plugin->latencyPort != nullptr) *plugin->latencyPort = static_cast<float>(ORVO_LATENCY_FRAMES);
    if (plugin->gainReductionPort != nullptr) *plugin->gainReductionPort = 0.0f;
}

void Run(LV2_Handle handle, std::uint32_t frameCount)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    fe::LatentBypass& bypass = plugin->bypass;
    if (plugin->latencyPort != nullptr) *plugin->latencyPort = static_cast<float>(ORVO_LATENCY_FRAMES);
    // The fade time first, so that a switch made in the same cycle already fades over the new time.
    fe::SetLatentBypassFadeTime(&bypass, FadeTimeFromPort(plugin->fadeTimePort));
    const bool enabled = EnabledFromPort(plugin->enabledPort, bypass.requested);
    if (enabled != bypass.requested) fe::SwitchLatentBypass(&bypass, enabled, true);
    if (plugin->input[0] == nullptr || plugin->input[1] == nullptr || plugin->output[0] == nullptr ||
        plugin->output[1] == nullptr) {
        if (plugin->gainReductionPort != nullptr) *plugin->gainReductionPort = 0.0f;
        return;
    }
    float largestRatio = 0.0f;
    fe::ProcessLatentBypass(&bypass, plugin->input, plugin->output, frameCount,
                            plugin->gainReductionPort != nullptr ? &largestRatio : nullptr);
    if (plugin->gainReductionPort != nullptr)
        *plugin->gainReductionPort = fe::MeterReductionDb(largestRatio, plugin->idleGain, GAIN_REDUCTION_MAX_DB);
}

void Cleanup(LV2_Handle handle)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    fe::FreeLatentBypass(&plugin->bypass);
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
