// The transport layer: how Process moves a buffer of host samples through the engine and back, and the table of
// variants an instance uses for that, chosen when the instance is created or re-formatted.
#ifndef ORVO_TRANSPORT_H
#define ORVO_TRANSPORT_H

#include "../limiter/LimiterEngine.h"

#include <cstddef>
#include <cstdint>

struct LimiterEffect;

// Where the left and right samples of the next input and output frame are, and how far apart frames lie.
struct StereoCursors {
    const std::uint8_t* inLeft;
    const std::uint8_t* inRight;
    std::uint8_t* outLeft;
    std::uint8_t* outRight;
    std::size_t stride;
};

// The operations every sample format provides, each for a piece of n frames (1 to SCRATCH_FRAMES) starting at
// the cursors, which they do not move.
//   readLimited, readBypassed: the host's samples into the two scratch channel buffers, at engine scale (float
//     NaN screened) or as unscaled values that come back exactly at unit gain.
//   writeLimited, writeBypassed: the two source buffers into the host's buffer under a constant gain (no ramp
//     running): limited integer samples clamped and scaled by scaledFullScale, everything else times gain.
//   writeFading: the same while a ramp runs, stepping it once per frame; it may end the ramp or switch the
//     bypass state part-way, and leaves the last gain and scaled full scale in *gain and *scaledFullScale.
//   copyBypassed: bypassed with no ramp at a gain of 1: integer samples byte for byte; floats are multiplied by
//     the gain all the same (a signalling NaN comes out quiet, as from every other bypassed float product), in
//     scratch on the way.
//   runLimited: a limited piece with no ramp running, engine included: read, engine, write. On SSE2 it runs the
//     engine's loop with the format's output conversion inside it (transport/x86/Transport_sse2.cpp).
using ReadPieceFn = void (*)(const StereoCursors* at, std::uint32_t n, float* const* to);
using WritePieceFn = void (*)(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                              std::uint32_t scaledFullScale);
using WriteFadingPieceFn = void (*)(const StereoCursors* at, LimiterEffect* instance, const float* const* from,
                                    std::uint32_t n, bool limiting, float* gain, std::uint32_t* scaledFullScale);
using CopyPieceFn = void (*)(const StereoCursors* at, std::uint32_t n, float* const* scratch, float gain);
using RunPieceFn = void (*)(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);

// One instance's transport: its format's constants and operations for its layout, and the engine variant.
struct TransportTable {
    std::uint32_t sampleBytes;
    std::uint32_t fullScale; // StepFade's integer full scale: 32767, 2^31, or 1 for float
    ReadPieceFn readLimited;
    ReadPieceFn readBypassed;
    WritePieceFn writeLimited;
    WritePieceFn writeBypassed;
    WriteFadingPieceFn writeFading;
    CopyPieceFn copyBypassed;
    RunPieceFn runLimited;
    StereoBlockFn engine;
};

// The instruction sets variants exist for; each includes the ones before it on its architecture.
enum InstructionSet { ISA_PLAIN, ISA_SSE2, ISA_SSSE3, ISA_NEON };

// Whether this build has the variants and this processor runs them.
bool CanRun(InstructionSet isa);
// The best set that CanRun says yes to; asks the processor, so it is called when an instance is (re)formatted.
InstructionSet BestInstructionSet();

// Fills the instance's table for its stored format and layout with the variants of isa (which must be one that
// CanRun accepts). Process uses nothing else.
void SelectTransport(LimiterEffect* instance, InstructionSet isa);

// Fills the cursors from the instance's layout for samples of sampleSize bytes. Returns RESULT_OK,
// RESULT_NULL_POINTER for a missing buffer, or RESULT_UNSUPPORTED_FORMAT for an interleaved channel count
// below 2 (no left/right pair inside a frame).
std::int32_t ResolveLayout(const void* input, void* output, const LimiterEffect* instance, std::size_t sampleSize,
                           StereoCursors* cursors);

#endif
