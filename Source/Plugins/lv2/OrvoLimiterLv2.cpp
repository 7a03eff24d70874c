// The LV2 wrapper: one library instance per plugin instance, driven on the planar float path.
//
// Bypass is done here, not with the library's own bypass, so that the plugin's latency never changes:
//   - the engine limits every frame, bypassed or not, so it never holds audio older than its latency and
//     switching it back on cannot replay what it held when the bypass began;
//   - the bypassed signal is the input delayed by the same ORVO_LATENCY_FRAMES, from a delay line of our own;
//   - the switch fades out and back in over the fade time. The ramp comes from a second library instance kept
//     bypassed and fed ones, so its output is the library's crossfade gain itself, frame by frame; the source
//     changes where that gain is 0, at the bottom of the fade. With a fade time of 0 there is no ramp: the
//     source changes on the first frame of the cycle that asks for it (the library's shortest fade would still
//     pass through one frame at gain 0, a click).
// The gain-reduction port compares the engine's output with the delayed input: their ratio is the gain the
// engine applied, measured against the gain it applies when it reduces nothing.
//
// Real-time safety: run() reads the control ports, calls SetParam when a control changed and calls Process (on
// the fader only while a switch fades); nothing there allocates, locks or does I/O. All memory is taken in
// instantiate().
#include "OrvoLimiter.h"

#include <lv2/core/lv2.h>

#include <cmath>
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
    PORT_GAIN_REDUCTION = 7,
};

// The fade time control's range as the plugin declares it; hosts may send anything, so values are clamped.
constexpr std::int32_t FADE_TIME_DEFAULT_MS = 200;
constexpr std::int32_t FADE_TIME_MAX_MS = 10000;
// The gain-reduction port's declared maximum: this limiter's reduction is mostly 1 to 6 dB, which a meter
// reaching 60 dB showed as a sliver.
constexpr float GAIN_REDUCTION_MAX_DB = 20.0f;

constexpr std::uint32_t PIECE_FRAMES = ORVO_MAX_BLOCK_FRAMES;
constexpr std::uint32_t DELAY_FRAMES = ORVO_LATENCY_FRAMES;

struct Buffers {
    // Per channel, the last DELAY_FRAMES input frames and then the piece's input: frame i of the piece, delayed
    // by the latency, is element i. The piece's input is copied here first, so that ports that share a buffer
    // (in place) stay correct.
    float history[2][DELAY_FRAMES + PIECE_FRAMES];
    float limited[2][PIECE_FRAMES]; // the engine's output
    float ones[PIECE_FRAMES];       // the fader's input
    float fade[2][PIECE_FRAMES];    // the fader's output: the crossfade gain of each frame
};

struct Plugin {
    LimiterEffect* engine; // always limiting
    LimiterEffect* fader;  // always bypassed: turns its input of ones into the crossfade gain
    Buffers* buffers;
    std::uint32_t sampleRate;
    float unityGain; // the gain the engine applies to the delayed input when it reduces nothing
    const float* input[2];
    float* output[2];
    const float* enabledPort;
    const float* fadeTimePort;
    float* latencyPort;
    float* gainReductionPort;
    bool requested;          // the state the enabled port asked for last
    bool limiting;           // the source the output comes from: the engine, or the delay line
    bool fading;             // a switch runs: the fader must be run, and its gain applied
    bool pastBottom;         // the running switch has passed the bottom of its fade
    float lastGain;          // the fader's gain on the frame before
    std::int32_t fadeTimeMs; // the fade time last given to the fader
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
    if (!(value > 0.0f)) return 0; // negative and NaN: no fade, never the library's "end the fade" case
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

// Puts the fader at rest, with no fade running (it never allocates).
void ResetFader(Plugin* plugin)
{
    ReinitEffect(plugin->fader, 32, 2, 0, plugin->sampleRate);
    const std::int32_t bypass = BYPASS_ON;
    SetParam(plugin->fader, PARAM_BYPASS, &bypass);
    SetParam(plugin->fader, PARAM_FADE_TIME_MS, &plugin->fadeTimeMs);
    plugin->fading = false;
}

// Puts both instances and the delay line in the state of a new stream: limiting, nothing held, no fade running.
void ResetStream(Plugin* plugin)
{
    ReinitEffect(plugin->engine, 32, 2, 0, plugin->sampleRate);
    plugin->fadeTimeMs = FADE_TIME_DEFAULT_MS;
    ResetFader(plugin);
    for (auto& channel : plugin->buffers->history) {
        for (std::uint32_t i = 0; i < DELAY_FRAMES; ++i)
            channel[i] = 0.0f;
    }
    plugin->requested = true;
    plugin->limiting = true;
    plugin->started = false;
}

// The engine's gain when it reduces nothing: a steady signal far below the threshold comes out times this
// gain. 0.5 is a power of two, so the product is exact and doubling it gives the gain back.
float MeasureUnityGain(LimiterEffect* engine, Buffers* buffers)
{
    for (auto& channel : buffers->history) {
        for (float& sample : channel)
            sample = 0.5f;
    }
    const float* in[2] = {buffers->history[0], buffers->history[1]};
    float* out[2] = {buffers->limited[0], buffers->limited[1]};
    for (int i = 0; i < 4; ++i)
        Process(in, out, engine, PIECE_FRAMES); // the smoothing settles well within this
    return buffers->limited[0][PIECE_FRAMES - 1] * 2.0f;
}

void Cleanup(LV2_Handle handle);

LV2_Handle Instantiate(const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const*)
{
    Plugin* plugin = new (std::nothrow) Plugin{};
    if (plugin == nullptr) return nullptr;
    plugin->sampleRate = RateToInt(sampleRate);
    plugin->buffers = new (std::nothrow) Buffers{};
    plugin->engine = InitEffect(32, 2, 0, plugin->sampleRate);
    plugin->fader = InitEffect(32, 2, 0, plugin->sampleRate);
    if (plugin->buffers == nullptr || plugin->engine == nullptr || plugin->fader == nullptr) {
        Cleanup(plugin);
        return nullptr;
    }
    for (float& one : plugin->buffers->ones)
        one = 1.0f;
    plugin->unityGain = MeasureUnityGain(plugin->engine, plugin->buffers);
    ResetStream(plugin);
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
    ResetStream(plugin);
    if (plugin->latencyPort != nullptr) *plugin->latencyPort = static_cast<float>(ORVO_LATENCY_FRAMES);
    if (plugin->gainReductionPort != nullptr) *plugin->gainReductionPort = 0.0f;
}

void ApplyControls(Plugin* plugin)
{
    // The fade time first, so that a switch made in the same cycle already fades over the new time.
    const std::int32_t fadeTimeMs = FadeTimeFromPort(plugin->fadeTimePort);
    if (fadeTimeMs != plugin->fadeTimeMs) {
        SetParam(plugin->fader, PARAM_FADE_TIME_MS, &fadeTimeMs);
        plugin->fadeTimeMs = fadeTimeMs;
    }
    const bool requested = EnabledFromPort(plugin->enabledPort, plugin->requested);
    if (!plugin->started) {
        // A stream that starts bypassed has no audio to fade from: it starts on the delay line.
        plugin->limiting = requested;
    } else if (fadeTimeMs == 0) {
        // No fade: the other source from this cycle's first frame, at full gain; a fade still running (begun
        // with a longer time) ends here too.
        plugin->limiting = requested;
        if (plugin->fading) ResetFader(plugin);
    } else if (requested != plugin->requested) {
        // The fader stays bypassed; a faded switch to the same state runs the fade-out and fade-in alone.
        const std::int32_t fade = BYPASS_ON | BYPASS_FADE;
        SetParam(plugin->fader, PARAM_BYPASS, &fade);
        plugin->fading = true;
        plugin->pastBottom = false;
        plugin->lastGain = 1.0f;
    }
    plugin->requested = requested;
    plugin->started = true;
}

// Lowers smallestRatio to the smallest ratio of the engine's output to the delayed input it was made from.
// Silence and non-finite samples say nothing about the gain. Written without branches, so that it vectorises.
void MeasureGain(const float* delayed, const float* limited, std::uint32_t frames, float* smallestRatio)
{
    float smallest = *smallestRatio;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float a = std::fabs(delayed[i]);
        const float l = std::fabs(limited[i]);
        const bool measurable = a > 0.0f && a <= 3.4e38f && l <= 3.4e38f;
        const float ratio = measurable ? l / a : 1e30f;
        smallest = ratio < smallest ? ratio : smallest;
    }
    *smallestRatio = smallest;
}

// Limits one piece of at most PIECE_FRAMES frames, lowering smallestRatio to the smallest ratio of the engine's
// output to its delayed input among the frames taken from the engine (only when the meter is connected).
void RunPiece(Plugin* plugin, std::uint32_t from, std::uint32_t frames, float* smallestRatio)
{
    Buffers& b = *plugin->buffers;
    const bool measure = plugin->gainReductionPort != nullptr;
    // All input is read before any output is written.
    for (int c = 0; c < 2; ++c) {
        const float* in = plugin->input[c] + from;
        float* piece = b.history[c] + DELAY_FRAMES;
        for (std::uint32_t i = 0; i < frames; ++i)
            piece[i] = in[i];
    }
    const float* in[2] = {b.history[0] + DELAY_FRAMES, b.history[1] + DELAY_FRAMES};
    float* limited[2] = {b.limited[0], b.limited[1]};
    Process(in, limited, plugin->engine, frames);

    if (!plugin->fading) {
        // No switch runs: the gain is 1, and the output is one source, unscaled.
        for (int c = 0; c < 2; ++c) {
            const float* source = plugin->limiting ? b.limited[c] : b.history[c];
            float* out = plugin->output[c] + from;
            for (std::uint32_t i = 0; i < frames; ++i)
                out[i] = source[i];
            if (plugin->limiting && measure) MeasureGain(b.history[c], b.limited[c], frames, smallestRatio);
        }
    } else {
        const float* ones[2] = {b.ones, b.ones};
        float* fade[2] = {b.fade[0], b.fade[1]};
        Process(ones, fade, plugin->fader, frames);
        float lastGain = plugin->lastGain;
        bool over = false;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float gain = b.fade[0][i];
            if (gain == 0.0f) {
                // The bottom of the fade: from here on the output comes from the state asked for last.
                plugin->limiting = plugin->requested;
                plugin->pastBottom = true;
            }
            // Past the bottom, a gain of 1 twice running means the fade is over: the step after landing on 1
            // ends it at the latest.
            if (plugin->pastBottom && gain == 1.0f && lastGain == 1.0f) over = true;
            lastGain = gain;
            for (int c = 0; c < 2; ++c) {
                const float source = plugin->limiting ? b.limited[c][i] : b.history[c][i];
                plugin->output[c][from + i] = source * gain;
                if (plugin->limiting && measure) MeasureGain(&b.history[c][i], &b.limited[c][i], 1, smallestRatio);
            }
        }
        plugin->lastGain = lastGain;
        if (over) plugin->fading = false;
    }

    // The last DELAY_FRAMES input frames go to the front, for the next piece.
    for (int c = 0; c < 2; ++c) {
        float* history = b.history[c];
        for (std::uint32_t i = 0; i < DELAY_FRAMES; ++i)
            history[i] = history[frames + i];
    }
}

void Run(LV2_Handle handle, std::uint32_t frameCount)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    if (plugin->latencyPort != nullptr) *plugin->latencyPort = static_cast<float>(ORVO_LATENCY_FRAMES);
    ApplyControls(plugin);
    if (plugin->input[0] == nullptr || plugin->input[1] == nullptr || plugin->output[0] == nullptr ||
        plugin->output[1] == nullptr) {
        if (plugin->gainReductionPort != nullptr) *plugin->gainReductionPort = 0.0f;
        return;
    }
    float smallestRatio = 1e30f;
    for (std::uint32_t done = 0; done < frameCount;) {
        std::uint32_t frames = frameCount - done;
        if (frames > PIECE_FRAMES) frames = PIECE_FRAMES;
        RunPiece(plugin, done, frames, &smallestRatio);
        done += frames;
    }
    if (plugin->gainReductionPort != nullptr) {
        // The product rounds, so a sample the engine did not reduce may read a hair below unity: within 1e-6
        // relative counts as none.
        float reductionDb = 0.0f;
        if (smallestRatio < plugin->unityGain * (1.0f - 1e-6f)) {
            reductionDb = static_cast<float>(
                -20.0 * std::log10(static_cast<double>(smallestRatio) / static_cast<double>(plugin->unityGain)));
            if (!(reductionDb < GAIN_REDUCTION_MAX_DB)) reductionDb = GAIN_REDUCTION_MAX_DB;
        }
        *plugin->gainReductionPort = reductionDb;
    }
}

void Cleanup(LV2_Handle handle)
{
    Plugin* plugin = static_cast<Plugin*>(handle);
    Deallocate(plugin->engine);
    Deallocate(plugin->fader);
    delete plugin->buffers;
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
