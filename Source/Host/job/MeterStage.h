// The job's meter stage: a block's input frames and the output frames it holds to the loudness meter, both
// streams on one thread (the output lags the input by the library's delay; the meter keeps what the input has
// ahead).
#ifndef ORVO_HOST_JOB_METER_STAGE_H
#define ORVO_HOST_JOB_METER_STAGE_H

#include "job/Block.h"

#include <cstdint>
#include <vector>

namespace orvo::job {

template <class Codec> class MeterStage {
  public:
    // skip: the output frames the writer drops, which are not metered either. trim: after the limiter, as the
    // writer applies it. fromFloats: the input is metered as the floats it was read as (Transfer::Floats).
    MeterStage(JobLoudnessMeter& meter, int channels, std::int64_t skip, float trim, bool fromFloats);
    void Meter(const Block<Codec>& block);

  private:
    JobLoudnessMeter& meter_;
    const int channels_;
    const float trim_;
    const bool fromFloats_;
    std::int64_t skip_;
    std::int64_t framesRead_ = 0;
    std::vector<float> output_;
};

} // namespace orvo::job

#endif
