// The plan every sample path follows: snapshot, input pass, engine, output pass under the crossfade.
#ifndef ORVO_SAMPLE_PATH_H
#define ORVO_SAMPLE_PATH_H

#include "../limiter/StereoLoop.h"
#include "Transport.h"

#include <cstring>

// Format supplies: bytes (sample size), fullScale (StepFade's integer full scale), Load (host sample to scratch
// value, scaled to the engine when limiting) and Store (scratch value to host sample under the fade).
// LoadAhead and StoreAhead do the same but may read or write bytes past the sample, up to 4 in all: LoadAhead
// ignores what it reads there, and StoreAhead leaves junk there that a later store of the same pass overwrites.
//
// The passes are instantiated per layout so that the frame step is a constant the compiler can vectorise with:
// STEP is the distance between a channel's samples for interleaved stereo (2 samples) or planar (1 sample), or 0
// for the instance's own interleaved stride (more than two channels, whose extra samples must stay untouched).

namespace sample_path {

// The last frame of a piece always uses the exact-width accesses: past it lie the buffer's end or samples that
// later pieces still have to read.
template <typename Format, bool LIMITING, std::size_t STEP>
void LoadPiece(StereoCursors* at, float* left, float* right, std::uint32_t n)
{
    const std::size_t step = STEP != 0 ? STEP : at->stride;
    const std::uint8_t* const l = at->inLeft;
    // Interleaved stereo: the right sample follows the left one, which lets the compiler see whole frames.
    const std::uint8_t* const r = STEP == 2 * Format::bytes ? at->inLeft + Format::bytes : at->inRight;
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        left[i] = Format::LoadAhead(l + i * step, LIMITING);
        right[i] = Format::LoadAhead(r + i * step, LIMITING);
    }
    left[n - 1] = Format::Load(l + (n - 1) * step, LIMITING);
    right[n - 1] = Format::Load(r + (n - 1) * step, LIMITING);
    at->inLeft += n * step;
    at->inRight += n * step;
}

// No ramp runs, so the gain and the scaled full scale stay what they were when the call began.
template <typename Format, bool LIMITING, std::size_t STEP>
void StorePiece(StereoCursors* at, const float* left, const float* right, std::uint32_t n, float gain,
                std::uint32_t scaledFullScale)
{
    const std::size_t step = STEP != 0 ? STEP : at->stride;
    std::uint8_t* const l = at->outLeft;
    std::uint8_t* const r = STEP == 2 * Format::bytes ? at->outLeft + Format::bytes : at->outRight;
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        // The right sample follows the left one it may spill into, and the next frame follows both.
        if (STEP != 0) {
            Format::StoreAhead(l + i * step, left[i], gain, scaledFullScale, LIMITING);
            Format::StoreAhead(r + i * step, right[i], gain, scaledFullScale, LIMITING);
        } else {
            Format::Store(l + i * step, left[i], gain, scaledFullScale, LIMITING);
            Format::Store(r + i * step, right[i], gain, scaledFullScale, LIMITING);
        }
    }
    Format::Store(l + (n - 1) * step, left[n - 1], gain, scaledFullScale, LIMITING);
    Format::Store(r + (n - 1) * step, right[n - 1], gain, scaledFullScale, LIMITING);
    at->outLeft += n * step;
    at->outRight += n * step;
}

// A ramp runs: it steps once per frame, and may end (or switch the bypass state) part-way through the piece.
template <typename Format>
void StoreFadingPiece(StereoCursors* at, LimiterEffect* instance, float* const* source, std::uint32_t n, bool limiting,
                      float* gain, std::uint32_t* scaledFullScale)
{
    for (std::uint32_t i = 0; i < n; ++i) {
        StepFade(instance, gain, scaledFullScale, Format::fullScale);
        Format::Store(at->outLeft, source[0][i], *gain, *scaledFullScale, limiting);
        Format::Store(at->outRight, source[1][i], *gain, *scaledFullScale, limiting);
        at->outLeft += at->stride;
        at->outRight += at->stride;
    }
}

#if ORVO_STEREO_SSE2
// The engine's loop run straight on the host's buffers while no ramp runs, so that converting samples overlaps
// the gain recursion instead of adding to it. Every operation in that loop competes with the recursion for the
// processor, though, and converting integer input there cost more than the recursion hid. Where the format
// converts blocks of frames (and the frame step is a constant), a pass converts each piece's input into the
// scratch input first, four frames per instruction, and the loop takes its floats from there; the output is
// still converted frame by frame inside the loop, where it overlaps well (measured: block-wise output
// conversion, inside the loop or in a pass of its own, and wider stores were all slower).
//
// Otherwise (the float format; more than two interleaved channels) both conversions stay in the loop. Stores are
// exact-width (a wider one would reach into the next frame before it is loaded, in place).
template <typename Format, std::size_t STEP> struct HostFrames {
    static constexpr bool INPUT_PASS = Format::convertsBlocks && STEP != 0;
    StereoCursors at;
    float* const* scratch;
    std::int32_t last;
    float gain;
    std::uint32_t scaledFullScale;

    std::size_t Offset(std::int32_t frame) const
    {
        return static_cast<std::size_t>(frame) * (STEP != 0 ? STEP : at.stride);
    }
    __m128 Load(std::int32_t frame) const
    {
        if constexpr (INPUT_PASS) {
            return stereo_loop::Pair(scratch[0][frame], scratch[1][frame]);
        } else {
            const std::size_t o = Offset(frame);
            const __m128 x = frame < last ? Format::template LoadLimitedPair<true>(at.inLeft + o, at.inRight + o)
                                          : Format::template LoadLimitedPair<false>(at.inLeft + o, at.inRight + o);
            // The scratch input ends up holding what the engine was handed, frame for frame, as on the piece path.
            const std::size_t slot = static_cast<std::size_t>(frame) % SCRATCH_FRAMES;
            _mm_store_ss(scratch[0] + slot, x);
            _mm_store_ss(scratch[1] + slot, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
            return x;
        }
    }
    template <bool VIA_DOUBLE> void Store(std::int32_t frame, __m128 out) const
    {
        const std::size_t o = Offset(frame);
        Format::template StoreLimitedPair<VIA_DOUBLE>(at.outLeft + o, at.outRight + o, out, gain, scaledFullScale);
    }
};

// A piece's input at engine scale into the scratch input, four frames at a time while a block's reads, which may
// pass its four frames, stay inside the piece; the rest one by one.
template <typename Format, std::size_t STEP>
void LoadLimitedPiece(const StereoCursors* at, float* const* to, std::uint32_t n)
{
    // Blocks start every four frames; the last starts where its reads still end inside the piece.
    const std::size_t bytes = n * STEP;
    const std::size_t reach = Format::BlockReach(STEP);
    std::uint32_t i = bytes < reach ? 0 : static_cast<std::uint32_t>((bytes - reach) / STEP / 4 * 4 + 4);
    Format::template LoadLimitedBlocks<STEP>(at->inLeft, at->inRight, to[0], to[1], i);
    for (; i < n; ++i) {
        to[0][i] = Format::Load(at->inLeft + i * STEP, true);
        to[1][i] = Format::Load(at->inRight + i * STEP, true);
    }
}

template <typename Format, std::size_t STEP>
void RunFusedPiece(const StereoCursors* at, LimiterEffect* instance, std::uint32_t frames)
{
    HostFrames<Format, STEP> io{*at, instance->scratchIn, static_cast<std::int32_t>(frames) - 1, instance->fadeGain,
                                Format::fullScale};
    if (stereo_loop::CanSkipHold(&instance->engine))
        stereo_loop::Run<false>(io, static_cast<std::int32_t>(frames), &instance->engine);
    else
        stereo_loop::Run<true>(io, static_cast<std::int32_t>(frames), &instance->engine);
}

template <typename Format, std::size_t STEP>
void RunFused(StereoCursors* at, LimiterEffect* instance, std::uint32_t frames)
{
    if constexpr (!HostFrames<Format, STEP>::INPUT_PASS) {
        RunFusedPiece<Format, STEP>(at, instance, frames);
    } else {
        // The scratch input holds one piece; each piece is read whole before any of it is written.
        while (frames > 0) {
            const std::uint32_t n = frames < SCRATCH_FRAMES ? frames : SCRATCH_FRAMES;
            LoadLimitedPiece<Format, STEP>(at, instance->scratchIn, n);
            RunFusedPiece<Format, STEP>(at, instance, n);
            at->inLeft += n * STEP;
            at->inRight += n * STEP;
            at->outLeft += n * STEP;
            at->outRight += n * STEP;
            frames -= n;
        }
    }
}
#endif

// memmove(to, from, size), which a piece needs as it reads all of its input before it writes. The library's
// memmove may use a string instruction that runs at a fraction of the speed when the two buffers share their
// offset within a page, as two buffers of the same size often do; separate (or identical) buffers are copied here
// in plain 16-byte steps instead.
inline void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t size)
{
    if (to == from) return;
#if ORVO_STEREO_SSE2
    if (to + size <= from || from + size <= to) {
        std::size_t i = 0;
        for (; i + 16 <= size; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        std::memcpy(to + i, from + i, size - i);
        return;
    }
#endif
    std::memmove(to, from, size);
}

// Bypassed at gain 1, an integer sample comes back as the bytes it came in as (the float in between holds it
// exactly), so the piece's samples are copied as they are: as whole frames for interleaved stereo, per channel
// for planar buffers.
template <typename Format, std::size_t STEP>
void CopyPiece(const StereoCursors* from, StereoCursors* at, std::uint32_t n)
{
    if (STEP == 2 * Format::bytes) {
        CopyBytes(at->outLeft, from->inLeft, n * STEP);
    } else {
        CopyBytes(at->outLeft, from->inLeft, n * STEP);
        CopyBytes(at->outRight, from->inRight, n * STEP);
    }
    at->outLeft += n * STEP;
    at->outRight += n * STEP;
}

template <typename Format, bool LIMITING, std::size_t STEP>
void RunPieces(StereoCursors* at, LimiterEffect* instance, std::uint32_t remaining)
{
#if ORVO_STEREO_SSE2
    if (LIMITING && instance->fadeRate == 0.0f) {
        RunFused<Format, STEP>(at, instance, remaining);
        return;
    }
#endif
    float* const* in = instance->scratchIn;
    float* const* source = LIMITING ? instance->scratchOut : instance->scratchIn;
    float gain = instance->fadeGain;
    std::uint32_t scaledFullScale = Format::fullScale;

    // Calls longer than the scratch buffers run in pieces; the snapshot, the gain and the scaled full scale carry
    // across them, so the result equals one long call. Each frame is read before it is written, so in-place
    // buffers stay correct across pieces too.
    while (remaining > 0) {
        const std::uint32_t n = remaining < SCRATCH_FRAMES ? remaining : SCRATCH_FRAMES;
        const StereoCursors piece = *at;
        LoadPiece<Format, LIMITING, STEP>(at, in[0], in[1], n);
        if (LIMITING)
            ProcessStereoBlock(instance->scratchIn, instance->scratchOut, static_cast<std::int32_t>(n),
                               &instance->engine);
        // A ramp that is not running at the start of a piece cannot start before the call ends.
        if (!LIMITING && STEP != 0 && Format::unitGainKeepsBytes && gain == 1.0f && instance->fadeRate == 0.0f)
            CopyPiece<Format, STEP>(&piece, at, n);
        else if (instance->fadeRate == 0.0f)
            StorePiece<Format, LIMITING, STEP>(at, source[0], source[1], n, gain, scaledFullScale);
        else
            StoreFadingPiece<Format>(at, instance, source, n, LIMITING, &gain, &scaledFullScale);
        remaining -= n;
    }
}

template <typename Format, bool LIMITING>
void RunLayout(StereoCursors* at, LimiterEffect* instance, std::uint32_t frames)
{
    if (at->stride == 2 * Format::bytes)
        RunPieces<Format, LIMITING, 2 * Format::bytes>(at, instance, frames);
    else if (at->stride == Format::bytes)
        RunPieces<Format, LIMITING, Format::bytes>(at, instance, frames);
    else
        RunPieces<Format, LIMITING, 0>(at, instance, frames);
}

} // namespace sample_path

template <typename Format>
std::int32_t RunSamplePath(const void* input, void* output, LimiterEffect* instance, std::uint32_t frameCount)
{
    const std::uint32_t frames = frameCount & 0xFFFFu;
    if (frames == 0) return RESULT_OK;
    StereoCursors at;
    const std::int32_t layout = ResolveLayout(input, output, instance, Format::bytes, &at);
    if (layout != RESULT_OK) return layout;

    // The bypass state is read once: a ramp that switches it part-way through the call takes effect next call.
    if (instance->bypassState == 0)
        sample_path::RunLayout<Format, true>(&at, instance, frames);
    else
        sample_path::RunLayout<Format, false>(&at, instance, frames);
    return RESULT_OK;
}

#endif
