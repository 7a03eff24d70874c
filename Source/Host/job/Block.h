// What the file job's pieces share: the block they pass along, the figures they keep, and how a file's audio
// reaches a block and leaves it. A block carries one sample path's samples as its codec holds them
// (OrvoFrontEnd.h): the reader fills it, the limiter limits it in place, the meter's floats are made from it, the
// meter and the writer read it.
#ifndef ORVO_HOST_JOB_BLOCK_H
#define ORVO_HOST_JOB_BLOCK_H

#include "GainTrace.h"
#include "Levels.h"
#include "Loudness.h"

#include <OrvoFrontEnd.h>
#include <OrvoLimiter.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace orvo::job {

// Frames per file read and write in a pipeline; large enough that libsndfile's per-call cost vanishes.
inline constexpr std::int64_t IO_FRAMES = 8192;
// Frames of the one block a short file's job passes round (LimitFile): its buffers are a quarter of the pages a
// block of IO_FRAMES touches, each a page fault. Longer files keep IO_FRAMES, for fewer calls per second of
// audio. A multiple of the library's calls, as IO_FRAMES is.
inline constexpr std::int64_t SHORT_BLOCK_FRAMES = 2048;
inline constexpr std::int64_t LATENCY = ORVO_LATENCY_FRAMES;

// How a file's audio reaches the blocks (or leaves them): as the codec's samples, which libsndfile converts to;
// as floats the codec rounds to its samples (or scales from them), for an integer path on a float file (libsndfile
// would not scale them); or as the file's own bytes where they are the library's interleaved stereo frames
// (CarriesRawBytes), read into and written from its buffer as they are.
enum class Transfer { Samples, Floats, Bytes };

template <class Codec> struct Block {
    using Sample = typename Codec::Sample;
    std::int64_t capacity = 0;        // frames the buffers hold (Allocate)
    std::int64_t frames = 0;          // frames in this block (input and tail silence)
    std::int64_t framesRead = 0;      // input frames read up to the end of this block
    bool last = false;                // nothing follows
    bool onItsWay = false;            // read into, its way not yet finished (StagePlan::Returning)
    std::exception_ptr error;         // the stage that failed, passed on to the writer
    std::vector<Sample> input;        // interleaved, the file's channel count
    std::vector<std::uint8_t> stereo; // the library's interleaved stereo frames, limited in place
    std::vector<float> level;         // |input| per stereo sample, LATENCY frames of history first
    std::vector<Sample> output;       // interleaved, the file's channel count
    std::vector<float> outputLevel;   // |output| per stereo sample
    std::vector<float> floats;        // interleaved, the file's channel count: what Transfer::Floats read
    std::vector<float> outputFloats;  // what it writes (the meter may read the input's after the writer)
    // The meter's floats (MeterStage::Convert), interleaved, the file's channel count: the input frames read up
    // to this block, and the output frames it holds (none in meterOutput where the meter stage decodes them from
    // stereo, MeterStage::DecodesOutput).
    std::int64_t meterInputFrames = 0;
    std::int64_t meterOutputFrames = 0;
    std::int64_t meterOutputFirst = 0; // the first of them in stereo
    std::vector<float> meterInput;
    std::vector<float> meterOutput;

    // Sized for blockFrames frames of a job of the given channel count; the input samples unless the file's bytes
    // are read as they are (every page zeroed here is a page fault), floats only where a file is read or written as
    // floats, the meter's output floats where it cannot decode stereo itself, its input floats where it cannot take
    // the block's own samples.
    void Allocate(std::int64_t blockFrames, int channels, bool withInput, bool withFloats, bool withOutputFloats,
                  bool withMeterOutput, bool withMeterInput)
    {
        capacity = blockFrames;
        if (withInput) input.resize(capacity * channels);
        stereo.resize(capacity * 2 * Codec::BYTES);
        level.assign((LATENCY + capacity) * 2, 0.0f);
        output.resize(capacity * channels);
        outputLevel.resize(capacity * 2);
        if (withFloats) floats.resize(capacity * channels);
        if (withOutputFloats) outputFloats.resize(capacity * channels);
        if (withMeterOutput) meterOutput.resize(capacity * channels);
        if (withMeterInput) meterInput.resize(capacity * channels);
    }
};

// The input's and output's peaks and the frames read, linear at full scale 1.0.
struct Peaks {
    std::int64_t frames = 0; // input frames read
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
};

// What the job measures besides the audio, each part fed by one stage only.
struct Measures {
    std::unique_ptr<JobLoudnessMeter> loudness; // the meter stage's: input and output
    std::unique_ptr<ClipCounter> clips;
    std::unique_ptr<ClampCounter> clamps; // while limiting: bypassed audio is not clamped
    std::unique_ptr<GainTrace> trace;
};

// The magnitude of a sample at full scale 1.0, as the levels and peaks take it. NaN compares false everywhere,
// so it never becomes a peak.
template <class Codec> float Magnitude(typename Codec::Sample value)
{
    return std::fabs(Codec::ToFloat(value));
}

} // namespace orvo::job

#endif
