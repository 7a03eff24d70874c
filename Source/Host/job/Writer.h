// The job's last stage: a block's limited frames out of the library's stereo buffer into the output file (the
// first frames of the library's delay dropped unless the run keeps it), with the output's levels and peak for the
// gain trace, the clip and clamp counts, and the trim after the limiter.
#ifndef ORVO_HOST_JOB_WRITER_H
#define ORVO_HOST_JOB_WRITER_H

#include "job/Block.h"
#include "job/Pcm.h"

#include <cstdint>

namespace orvo {
class OutputFile;
}

namespace orvo::job {

template <class Codec> class Writer {
  public:
    // skip: output frames dropped at the start (the library's delay, or none); latency: the library's delay of
    // this run (none when bypassed), how far the output lags the input levels. trim: float path only.
    Writer(OutputFile& output, Measures& measures, int channels, Transfer transfer, std::int64_t skip,
           std::int64_t latency, float trim);
    void Write(Block<Codec>& block);
    // Rounding is monotonic: the trimmed peak is the peak of the trimmed samples.
    float Peak() const { return peak_ * trim_; }

  private:
    using Sample = typename Codec::Sample;
    float DecodeFrames(const std::uint8_t* stereo, std::int64_t frames, Sample* out, float* outLevel, float peak) const;
    void ApplyTrim(Sample* out, std::int64_t count) const;

    OutputFile& output_;
    Measures& measures_;
    const int channels_;
    const Transfer transfer_;
    const std::int64_t latency_;
    const float trim_;
    const PcmKernels<Codec> pcm_;
    std::int64_t skip_;
    float peak_ = 0.0f;
};

} // namespace orvo::job

#endif
