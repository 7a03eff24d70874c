// The bypass that keeps the latency (OrvoFrontEnd.h explains the design).
#include "OrvoFrontEnd.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace orvo::frontend {

namespace {

constexpr std::uint32_t PIECE_FRAMES = ORVO_MAX_BLOCK_FRAMES;
constexpr std::uint32_t DELAY_FRAMES = ORVO_LATENCY_FRAMES;
constexpr std::int32_t DEFAULT_FADE_TIME_MS = 200;

} // namespace

struct LatentBypassBuffers {
    // Per channel, the last DELAY_FRAMES input frames and then the piece's input: frame i of the piece, delayed
    // by the latency, is element i. The piece's input is copied here first, so that in-place calls stay correct.
    float history[2][DELAY_FRAMES + PIECE_FRAMES];
    float limited[2][PIECE_FRAMES]; // the engine's output
    float ones[PIECE_FRAMES];       // the fader's input
    float fade[2][PIECE_FRAMES];    // the fader's output: the crossfade gain of each frame
};

namespace {

// Puts the fader at rest, with no fade running (it never allocates).
void ResetFader(LatentBypass* bypass)
{
    ReinitEffect(bypass->fader, 32, 2, 0, bypass->sampleRate);
    const std::int32_t on = BYPASS_ON;
    SetParam(bypass->fader, PARAM_BYPASS, &on);
    SetParam(bypass->fader, PARAM_FADE_TIME_MS, &bypass->fadeTimeMs);
    bypass->fading = false;
}

// Raises largest to the largest ratio of the delayed input to the engine's output. Written without branches, so
// that it vectorises.
void MeasureRatio(const float* delayed, const float* limited, std::uint32_t frames, float* largest)
{
    float top = *largest;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float a = std::fabs(delayed[i]);
        const float l = std::fabs(limited[i]);
        const bool measurable = a > 0.0f && a <= 3.4e38f && l <= 3.4e38f;
        const float ratio = measurable ? a / l : 0.0f;
        top = ratio > top ? ratio : top;
    }
    *largest = top;
}

// One piece of at most PIECE_FRAMES frames from offset from.
void RunPiece(LatentBypass* bypass, const float* const input[2], float* const output[2], std::uint32_t from,
              std::uint32_t frames, float* largestRatio)
{
    LatentBypassBuffers& b = *bypass->buffers;
    const int outputs = output[1] != nullptr ? 2 : 1;
    // All input is read before any output is written.
    for (int c = 0; c < 2; ++c) {
        const float* in = input[c] + from;
        float* piece = b.history[c] + DELAY_FRAMES;
        for (std::uint32_t i = 0; i < frames; ++i)
            piece[i] = in[i];
    }
    const float* in[2] = {b.history[0] + DELAY_FRAMES, b.history[1] + DELAY_FRAMES};
    float* limited[2] = {b.limited[0], b.limited[1]};
    Process(in, limited, bypass->engine, frames);

    if (!bypass->fading) {
        // No switch runs: the gain is 1, and the output is one source, unscaled.
        for (int c = 0; c < outputs; ++c) {
            const float* source = bypass->limiting ? b.limited[c] : b.history[c];
            float* out = output[c] + from;
            for (std::uint32_t i = 0; i < frames; ++i)
                out[i] = source[i];
        }
        if (bypass->limiting && largestRatio != nullptr) {
            for (int c = 0; c < 2; ++c)
                MeasureRatio(b.history[c], b.limited[c], frames, largestRatio);
        }
    } else {
        const float* ones[2] = {b.ones, b.ones};
        float* fade[2] = {b.fade[0], b.fade[1]};
        Process(ones, fade, bypass->fader, frames);
        float lastGain = bypass->lastGain;
        bool over = false;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float gain = b.fade[0][i];
            if (gain == 0.0f) {
                // The bottom of the fade: from here on the output comes from the state asked for last.
                bypass->limiting = bypass->requested;
                bypass->pastBottom = true;
            }
            // Past the bottom, a gain of 1 twice running means the fade is over: the step after landing on 1
            // ends it at the latest.
            if (bypass->pastBottom && gain == 1.0f && lastGain == 1.0f) over = true;
            lastGain = gain;
            for (int c = 0; c < outputs; ++c) {
                const float source = bypass->limiting ? b.limited[c][i] : b.history[c][i];
                output[c][from + i] = source * gain;
            }
            if (bypass->limiting && largestRatio != nullptr) {
                for (int c = 0; c < 2; ++c)
                    MeasureRatio(&b.history[c][i], &b.limited[c][i], 1, largestRatio);
            }
        }
        bypass->lastGain = lastGain;
        if (over) bypass->fading = false;
    }

    // The last DELAY_FRAMES input frames go to the front, for the next piece.
    for (auto& history : b.history) {
        for (std::uint32_t i = 0; i < DELAY_FRAMES; ++i)
            history[i] = history[frames + i];
    }
}

} // namespace

bool InitLatentBypass(LatentBypass* bypass, std::uint32_t sampleRate)
{
    *bypass = LatentBypass{};
    bypass->sampleRate = sampleRate;
    // malloc, not operator new: a failed new would bring the abort machinery into the wasm module.
    void* memory = std::malloc(sizeof(LatentBypassBuffers));
    if (memory != nullptr) bypass->buffers = new (memory) LatentBypassBuffers{};
    bypass->engine = InitEffect(32, 2, 0, sampleRate);
    bypass->fader = InitEffect(32, 2, 0, sampleRate);
    if (bypass->buffers == nullptr || bypass->engine == nullptr || bypass->fader == nullptr) {
        FreeLatentBypass(bypass);
        return false;
    }
    for (float& one : bypass->buffers->ones)
        one = 1.0f;
    bypass->fadeTimeMs = DEFAULT_FADE_TIME_MS;
    ResetLatentBypass(bypass);
    return true;
}

void FreeLatentBypass(LatentBypass* bypass)
{
    Deallocate(bypass->engine);
    Deallocate(bypass->fader);
    std::free(bypass->buffers);
    bypass->engine = nullptr;
    bypass->fader = nullptr;
    bypass->buffers = nullptr;
}

void ResetLatentBypass(LatentBypass* bypass)
{
    ReinitEffect(bypass->engine, 32, 2, 0, bypass->sampleRate);
    ResetFader(bypass);
    for (auto& channel : bypass->buffers->history) {
        for (std::uint32_t i = 0; i < DELAY_FRAMES; ++i)
            channel[i] = 0.0f;
    }
    bypass->limiting = bypass->requested;
    bypass->started = false;
}

void SetLatentBypassFadeTime(LatentBypass* bypass, std::int32_t fadeTimeMs)
{
    // Never the library's negative time, which ends a fade without switching.
    if (fadeTimeMs < 0) fadeTimeMs = 0;
    if (fadeTimeMs == bypass->fadeTimeMs) return;
    bypass->fadeTimeMs = fadeTimeMs;
    if (fadeTimeMs == 0) {
        // A fade still running (begun with a longer time) ends here, on the state asked for.
        if (bypass->fading) ResetFader(bypass);
        bypass->limiting = bypass->requested;
    }
    SetParam(bypass->fader, PARAM_FADE_TIME_MS, &fadeTimeMs);
}

void SwitchLatentBypass(LatentBypass* bypass, bool limiting, bool fade)
{
    if (!bypass->started || !fade || bypass->fadeTimeMs == 0) {
        // Nothing to fade from, or no fade: the other source from the next frame, at full gain. The library's
        // shortest fade would still pass through one frame at gain 0, a click.
        bypass->limiting = limiting;
        if (bypass->fading) ResetFader(bypass);
    } else {
        // The fader stays bypassed; a faded switch to the same state runs the fade-out and fade-in alone.
        const std::int32_t value = BYPASS_ON | BYPASS_FADE;
        SetParam(bypass->fader, PARAM_BYPASS, &value);
        bypass->fading = true;
        bypass->pastBottom = false;
        bypass->lastGain = 1.0f;
    }
    bypass->requested = limiting;
}

void ProcessLatentBypass(LatentBypass* bypass, const float* const input[2], float* const output[2],
                         std::uint32_t frames, float* largestRatio)
{
    bypass->started = true;
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = frames - done < PIECE_FRAMES ? frames - done : PIECE_FRAMES;
        RunPiece(bypass, input, output, done, n, largestRatio);
        done += n;
    }
}

} // namespace orvo::frontend
