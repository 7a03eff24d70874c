// The front-end layer: what every host of the library needs around its six entry points, in one place.
//
// orvolimit, the Python module, the LV2 plugin and the WebAssembly module all use it; none re-derives what is
// here. It calls the library only through OrvoLimiter.h and is linked into each host, never exported from the
// shared library. Like the library, nothing on the audio path allocates, locks or throws.
#pragma once

#include <OrvoLimiter.h>

#include <cstdint>

namespace orvo::frontend {

// --- Bypass that keeps the latency ---------------------------------------------------------------------------
//
// A bypass whose output lags the input by ORVO_LATENCY_FRAMES whether limiting or not, so that a host's latency
// never changes. The engine instance limits every frame, bypassed or not: it never holds audio older than its
// latency, so switching back on replays nothing from before the bypass. The bypassed signal is the input delayed
// by the latency from a delay line of its own. A switch fades out and back in over the fade time; the ramp is
// the library's own crossfade gain, read from a second instance kept bypassed and fed ones, and the source
// changes where that gain is 0. With a fade time of 0 the source changes on the first frame after the switch.
//
// Contract: 32-bit float, two planar channels. InitLatentBypass and FreeLatentBypass are the only calls that
// allocate or free; the others allocate nothing, take no lock and never fail. Calls on one record are serialised
// by the host. Frames of one call: any count (cut internally into pieces of ORVO_MAX_BLOCK_FRAMES); in place is
// allowed. While limiting, the output is bit for bit the library's own; once a fade is over, bypassed output is
// bit for bit the input delayed by the latency.

struct LatentBypassBuffers; // the delay line and the pieces' scratch, taken by InitLatentBypass

struct LatentBypass {
    LimiterEffect* engine = nullptr; // always limiting
    LimiterEffect* fader = nullptr;  // always bypassed: turns its input of ones into the crossfade gain
    LatentBypassBuffers* buffers = nullptr;
    std::uint32_t sampleRate = 0;
    std::int32_t fadeTimeMs = 200; // 0: switches without a fade
    bool requested = true;         // the state asked for last: limiting, or bypassed
    bool limiting = true;          // the source the output comes from now: the engine, or the delay line
    bool fading = false;           // a switch runs: the fader runs and its gain is applied
    bool pastBottom = false;       // the running switch has passed the bottom of its fade
    bool started = false;          // audio went through since the last reset: a switch has something to fade from
    float lastGain = 1.0f;         // the fader's gain on the frame before
};

// Takes the two instances and the buffers for a stream at sampleRate Hz; the record starts limiting, with a
// 200 ms fade, as a reset one. Returns false when memory runs out (nothing is left allocated).
bool InitLatentBypass(LatentBypass* bypass, std::uint32_t sampleRate);

// Frees what InitLatentBypass took; a record never initialised, or freed already, is left alone.
void FreeLatentBypass(LatentBypass* bypass);

// A new stream: the engine and the delay line cleared, a running fade ended on the state asked for last. The
// state and the fade time are kept; a switch before the next audio takes effect at once.
void ResetLatentBypass(LatentBypass* bypass);

// The fade time of later switches, in ms; 0 and below switch without a fade. A running fade ends at once on 0.
void SetLatentBypassFadeTime(LatentBypass* bypass, std::int32_t fadeTimeMs);

// Asks for limiting (true) or bypass (false), through a fade where fade is true and the fade time is above 0,
// else from the next frame on. A faded switch to the state already asked for runs the fade alone.
void SwitchLatentBypass(LatentBypass* bypass, bool limiting, bool fade);

// Runs frames frames of input[0], input[1] into output[0], output[1]; input[1] may be input[0] (mono) and
// output[1] may be null (only the left channel is written). Where largestRatio is not null, raises it to the
// largest input / output ratio among the samples taken from the engine (see GainReductionDb); silent and
// non-finite samples say nothing about the gain.
void ProcessLatentBypass(LatentBypass* bypass, const float* const input[2], float* const output[2],
                         std::uint32_t frames, float* largestRatio);

// --- Gain reduction against the idle gain --------------------------------------------------------------------
//
// The limiter's gain when it reduces nothing (its input gain, where the gain smoothing settles on quiet audio),
// and reduction measured below it. Every front end reads reduction this way, so a meter, a trace and a page show
// the same figure for the same samples.

// The idle gain at sampleRate Hz, measured through the public entry points on an instance of its own (a quiet
// signal long enough for the delay line and the smoothing to settle). Allocates: call it once, off the audio
// path. Returns 1 when no instance can be made.
float MeasureIdleGain(std::uint32_t sampleRate);

// The reduction in dB of a sample whose input / output ratio is inputOverOutput (the inverse of the gain it
// got), against idleGain: 20 log10(ratio x idle gain), in double. Slightly above the idle gain (the smoothing's
// overshoot) is no reduction: 0. An output of 0 for a sound input is +inf, a NaN ratio 0. Never allocates.
double GainReductionDb(float inputOverOutput, float idleGain);

// For a meter that shows one figure per cycle from single samples: GainReductionDb, except that a ratio within
// 1e-6 of the idle gain's inverse reads exactly 0 (one sample's quotient rounds, so quiet audio would read a
// hair above 0 dB), and the figure is at most maxDb (+inf reads maxDb). Never allocates.
float MeterReductionDb(float inputOverOutput, float idleGain, float maxDb);

// --- Sample codecs -------------------------------------------------------------------------------------------

// --- The report's schema and its JSON writer -----------------------------------------------------------------

} // namespace orvo::frontend
