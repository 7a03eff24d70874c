// The job's meter, in two steps the stage plan (job/StagePlan.h) may put on different threads: Convert makes a
// block's input frames and the output frames it holds into the meter's floats, in the block (where the plan
// lets it, packed stereo output is left to Meter, which decodes it straight into the meter); Meter feeds them to the
// loudness meter, both streams on one thread (the output lags the input by the library's delay; the meter keeps what
// the input has ahead). Each step touches only its own state and the block in hand.
#ifndef ORVO_HOST_JOB_METER_STAGE_H
#define ORVO_HOST_JOB_METER_STAGE_H

#include "job/Block.h"
#include "job/Pcm.h"

#include <cstdint>

namespace orvo::job {

template <class Codec> class MeterStage {
  public:
    // skip: the output frames the writer drops, which are not metered either. trim: after the limiter, as the
    // writer applies it. in: how the input reaches the blocks; read as floats, it is metered as it was read.
    // decodes: whether Meter may decode packed stereo straight into the meter (StagePlan::meterDecodes).
    MeterStage(JobLoudnessMeter& meter, int channels, std::int64_t skip, float trim, Transfer in, bool decodes);
    // Whether the blocks need meterInput: float samples and floats read are the meter's already. Raw frames are
    // limited in place, so the reader makes their floats (Reader).
    static bool ConvertsInput(Transfer in);
    // Whether Meter decodes the block's limited frames straight into the meter, with no meterOutput: packed
    // stereo, untrimmed (the integer paths have no trim), where the plan lets it.
    bool DecodesOutput() const { return decodes_ && PACKED_PCM<Codec> && channels_ == 2 && trim_ == 1.0f; }
    void Convert(Block<Codec>& block);
    void Meter(const Block<Codec>& block) const;

  private:
    const float* InputFloats(const Block<Codec>& block) const;

    JobLoudnessMeter& meter_;
    const int channels_;
    const float trim_;
    const Transfer in_;
    const bool decodes_;
    const PcmKernels<Codec> pcm_;
    // Convert's.
    std::int64_t skip_;
    std::int64_t framesRead_ = 0;
};

} // namespace orvo::job

#endif
