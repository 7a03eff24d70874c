// The job's first stage: fills a block from the input file, the samples into the library's stereo frames (mono
// doubled), with the input's levels for the gain trace and its peak, and after the input the silence that pushes
// the library's delayed last frames out.
#ifndef ORVO_HOST_JOB_READER_H
#define ORVO_HOST_JOB_READER_H

#include "job/Block.h"
#include "job/Pcm.h"

#include <cstdint>
#include <vector>

namespace orvo {
class InputFile;
}

namespace orvo::job {

template <class Codec> class Reader {
  public:
    // tail: frames of silence after the input (the library's delay, or none). gain: before the limiter (float
    // path only); the library and the trace's input levels see it, the input's peak and meter do not.
    // meterFloats: the bytes read as they are also into the block's meterInput, before they are limited in place.
    Reader(InputFile& input, Transfer transfer, std::int64_t tail, float gain, bool meterFloats);

    void Read(Block<Codec>& block);
    float Peak() const { return peak_; }
    std::int64_t FramesRead() const { return framesRead_; }

  private:
    using Sample = typename Codec::Sample;
    std::int64_t Fetch(Block<Codec>& block);
    float EncodeFrames(const Sample* in, std::int64_t frames, std::uint8_t* stereo, float* level, float peak) const;
    void ApplyGain(std::uint8_t* stereo, float* level, std::int64_t frames) const;

    InputFile& input_;
    const int channels_;
    const Transfer transfer_;
    const float gain_;
    const bool meterFloats_;
    std::int64_t tail_;
    const PcmKernels<Codec> pcm_;
    std::int64_t framesRead_ = 0;
    bool inputDone_ = false;
    float peak_ = 0.0f;
    std::vector<float> levelHistory_;
};

} // namespace orvo::job

#endif
