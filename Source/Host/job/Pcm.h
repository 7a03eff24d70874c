// The job's passes over a block's packed PCM (the library's interleaved 16- or 24-bit little-endian samples),
// each sample decoded once per stage: what the reader, the meter's floats and the writer take from the bytes
// (floats at full scale 1.0, the levels and the peak, the codec's samples), and what the reader puts into them.
// The variants by name, one file per instruction set: the plain ones (Pcm_c.cpp), written with the codec's own
// functions, and SSE2 (x86/Pcm_sse2.cpp), the x86-64 baseline, which needs no choosing at run time. Every variant
// gives exactly the plain one's bits (Tests/host/PcmKernelsTest.cpp runs each against the codec).
#ifndef ORVO_HOST_JOB_PCM_H
#define ORVO_HOST_JOB_PCM_H

#include <OrvoFrontEnd.h>

#include <cstdint>
#include <type_traits>

namespace orvo::job {

// The codecs whose samples the kernels take: the library's packed integer formats.
template <class Codec>
inline constexpr bool PACKED_PCM =
    std::is_same_v<Codec, frontend::Int16Codec> || std::is_same_v<Codec, frontend::Int24MsbCodec>;

// A level is |ToFloat(sample)| (Magnitude in job/Block.h); a peak is the largest of the levels and the peak
// passed in, which is returned. Counts are of samples, of either channel.
template <class Codec> struct PcmKernels {
    using Sample = typename Codec::Sample;
    // floats (when not null) and levels of count samples of bytes.
    float (*decodeLevels)(const std::uint8_t* bytes, std::int64_t count, float* floats, float* levels, float peak);
    // The samples and their levels.
    float (*decodeSamples)(const std::uint8_t* bytes, std::int64_t count, Sample* samples, float* levels, float peak);
    // The floats of stereo frames, frame i's two at floats[i * stride] and floats[i * stride + 1]: stride 2 packs
    // them, 4 writes into the meter's lanes (meter::LANES).
    void (*decodeFloats)(const std::uint8_t* bytes, std::int64_t frames, float* floats, std::int64_t stride);
    // The samples into bytes (Encode), with their levels.
    float (*encodeSamples)(const Sample* samples, std::int64_t count, std::uint8_t* bytes, float* levels, float peak);
};

enum class PcmSet { Plain, Sse2 };

#if defined(__SSE2__) || defined(_M_X64)
#define ORVO_PCM_SSE2 1
inline constexpr PcmSet BEST_PCM_SET = PcmSet::Sse2;
#else
#define ORVO_PCM_SSE2 0
inline constexpr PcmSet BEST_PCM_SET = PcmSet::Plain;
#endif

// The kernels of a set this build has, the plain ones otherwise.
template <class Codec> PcmKernels<Codec> PcmKernelsFor(PcmSet set);
template <class Codec> PcmKernels<Codec> PcmKernelsPlain();
#if ORVO_PCM_SSE2
template <class Codec> PcmKernels<Codec> PcmKernelsSse2();
#endif

template <class Codec> PcmKernels<Codec> PcmKernelsFor(PcmSet set)
{
#if ORVO_PCM_SSE2
    if (set == PcmSet::Sse2) return PcmKernelsSse2<Codec>();
#endif
    static_cast<void>(set);
    return PcmKernelsPlain<Codec>();
}

// The kernels the job's stages run: the best set of this build; none for float samples, which need no decoding.
template <class Codec> PcmKernels<Codec> JobPcmKernels()
{
    if constexpr (PACKED_PCM<Codec>)
        return PcmKernelsFor<Codec>(BEST_PCM_SET);
    else
        return {};
}

} // namespace orvo::job

#endif
