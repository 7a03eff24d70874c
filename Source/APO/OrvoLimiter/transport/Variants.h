// The SIMD variants of the transport's piece operations, by name, one file per instruction set. Each gives
// exactly the bits of its plain counterpart in SampleFormats.h (Tests/transport/VariantsTest.cpp runs every
// one of them against it). Interleaved means interleaved stereo (two samples a frame), Planar one buffer per
// channel, Strided interleaved frames of more than two channels.
#ifndef ORVO_TRANSPORT_VARIANTS_H
#define ORVO_TRANSPORT_VARIANTS_H

#include "Transport.h"

#if ORVO_HAVE_SSE2
// x86/Transport_sse2.cpp
void ReadLimited16Interleaved_sse2(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimited16Planar_sse2(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimited24Interleaved_sse2(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimited24Planar_sse2(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimitedFloatInterleaved_sse2(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimitedFloatPlanar_sse2(const StereoCursors* at, std::uint32_t n, float* const* to);
// The fused path: the table's reader, then the SSE2 engine loop writing the host's format itself.
void RunLimited16Interleaved_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimited16Planar_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimited16Strided_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimited24Interleaved_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimited24Planar_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimited24Strided_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimitedFloatInterleaved_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimitedFloatPlanar_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
void RunLimitedFloatStrided_sse2(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n);
#endif

#if ORVO_HAVE_SSSE3
// x86/Transport_ssse3.cpp; only where the processor reports SSSE3.
void ReadLimited24Interleaved_ssse3(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimited24Planar_ssse3(const StereoCursors* at, std::uint32_t n, float* const* to);
#endif

#if ORVO_HAVE_NEON
// arm/Transport_neon.cpp
void ReadLimited16Interleaved_neon(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimited16Planar_neon(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimited24Interleaved_neon(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimited24Planar_neon(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimitedFloatInterleaved_neon(const StereoCursors* at, std::uint32_t n, float* const* to);
void ReadLimitedFloatPlanar_neon(const StereoCursors* at, std::uint32_t n, float* const* to);
void WriteLimited16Interleaved_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                    std::uint32_t scaledFullScale);
void WriteLimited16Planar_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                               std::uint32_t scaledFullScale);
void WriteLimited24Interleaved_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                    std::uint32_t scaledFullScale);
void WriteLimited24Planar_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                               std::uint32_t scaledFullScale);
void WriteLimitedFloatInterleaved_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                       std::uint32_t scaledFullScale);
void WriteLimitedFloatPlanar_neon(const StereoCursors* at, const float* const* from, std::uint32_t n, float gain,
                                  std::uint32_t scaledFullScale);
#endif

// Frames 0 to the returned count (a multiple of 4) can be read in blocks of four frames whose reads, reach bytes
// from a block's first sample, stay inside the piece of n frames step bytes apart; the rest are read one by one.
constexpr std::uint32_t FramesInBlocks(std::uint32_t n, std::size_t step, std::size_t reach)
{
    const std::size_t bytes = n * step;
    return bytes < reach ? 0 : static_cast<std::uint32_t>((bytes - reach) / step / 4 * 4 + 4);
}

#endif
