// What the limiter did over time, in 10 ms windows: the input and output peaks (per channel) and the gain
// reduction, measured sample by sample as the output against its own input sample raised by the limiter's idle
// gain. Written as CSV while the job runs, and kept as a bounded envelope for the plot.
#ifndef ORVO_HOST_GAIN_TRACE_H
#define ORVO_HOST_GAIN_TRACE_H

#include "HostCore.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orvo {

class SideFile;

class GainTrace {
  public:
    // idleGain: the gain the limiter applies to quiet audio (IdleGain()); measured is false for a bypassed run,
    // whose gain reduction is 0 by definition. csvPath empty: no CSV; else written by the output rules (force:
    // an existing file is replaced).
    GainTrace(int sampleRate, double idleGain, bool measured, const std::string& csvPath, bool keepEnvelope,
              bool force = false);
    ~GainTrace();
    GainTrace(const GainTrace&) = delete;
    GainTrace& operator=(const GainTrace&) = delete;

    // Stereo pairs: the magnitudes of the input samples the output frames came from, and of the output frames.
    void Add(const float* inputLevels, const float* outputLevels, std::int64_t frames);
    // Closes the last window and puts the CSV file in place. Throws HostError when it cannot be written.
    void Finish();

    // The largest gain reduction of any window, in dB (0 when none was measured).
    double MaxGainReductionDb() const { return maxGainReductionDb_; }
    // At most MAX_COLUMNS columns covering the stream in order, each a whole number of windows.
    const std::vector<EnvelopeColumn>& Envelope() const { return envelope_; }
    int SampleRate() const { return sampleRate_; }

    static constexpr std::size_t MAX_COLUMNS = 4096;

  private:
    void CloseWindow();
    void AddToEnvelope(const EnvelopeColumn& window);

    int sampleRate_;
    std::int64_t windowFrames_;
    float idleGain_;
    bool measured_;
    bool keepEnvelope_;
    std::string csvPath_;
    std::unique_ptr<SideFile> csvFile_;
    std::FILE* csv_ = nullptr;
    EnvelopeColumn window_;
    float windowRatio_ = 0.0f; // largest input / output of the window, over loud enough samples
    double maxGainReductionDb_ = 0.0;
    std::vector<EnvelopeColumn> envelope_;
    std::int64_t columnWindows_ = 1; // windows per envelope column
    std::int64_t pendingWindows_ = 0;
};

// Combines b into a (a covers the stretch before b). Inline: the drawing module uses it too.
inline void MergeColumn(EnvelopeColumn& a, const EnvelopeColumn& b)
{
    for (int c = 0; c < 2; ++c) {
        a.inputPeak[c] = std::max(a.inputPeak[c], b.inputPeak[c]);
        a.outputPeak[c] = std::max(a.outputPeak[c], b.outputPeak[c]);
    }
    if (std::isnan(a.gainReductionDb) || b.gainReductionDb > a.gainReductionDb) a.gainReductionDb = b.gainReductionDb;
    a.frames += b.frames;
}

} // namespace orvo

#endif
