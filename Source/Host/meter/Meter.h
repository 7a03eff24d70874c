// A loudness and peak meter after ITU-R BS.1770-4 and EBU Tech 3341/3342, for one or two streams of the same
// rate and channel count (mono or stereo), whose channels are the lanes of one computation: a job meters its
// input and output together. Per stream it gives the gated integrated loudness, the loudness range, the sample
// peak and the true peak.
//
// - K-weighting: the high shelf and the high-pass, each derived for the stream's rate from its analogue
//   prototype by the bilinear transform; every channel at full weight (a mono stream is one channel).
// - Loudness: 400 ms blocks every 100 ms (a tenth of the rate, rounded, is 100 ms); integrated loudness gated
//   at -70 LUFS and 10 LU below the absolute-gated mean, -inf when no block passes (silence, or less than
//   400 ms). Loudness range: 3 s blocks every 100 ms (Tech 3342 asks for at least 10 a second), gated at
//   -70 LUFS and 20 LU below their mean, from the 10th to the 95th percentile.
// - Momentary (400 ms) and short-term (3 s) loudness, ungated, every 10 ms (a tenth of a 100 ms block, rounded):
//   the current readings and the largest. Tech 3341's maximum-momentary cases move a 400 ms tone in 20 ms steps,
//   which windows 100 ms apart would miss by up to 0.46 LU; each window is exactly 4 (30) blocks long.
// - The gating keeps, per stream, histograms of 0.01 LU bins from -70 to +30 LUFS (louder blocks share the top
//   bin) holding each bin's count and energy sum: memory stays fixed, the mean of the blocks that pass is
//   exact, and only a bin straddling a relative gate is taken or left whole (by its mean). Percentiles are the
//   nearest rank's bin mean.
// - True peak: the Annex 2 interpolator (48 taps, 4 phases of 12) at 4x below 96 kHz; at 2x below 192 kHz its
//   phases 0 and 2 (the points of the 4x grid half a sample apart); none from 192 kHz (the sample peak). The
//   figure is the largest of the interpolated points and the samples. Groups of points that cannot exceed what
//   a lane has reached are skipped, which leaves the figure as it is.
// Figures depend on the samples alone: never on how the streams are cut into calls, nor on the variant.
#ifndef ORVO_HOST_METER_METER_H
#define ORVO_HOST_METER_METER_H

#include "meter/Kernels.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvo::meter {

struct Figures {
    double integratedLufs = -HUGE_VAL;
    double rangeLu = 0.0;
    double samplePeak = 0.0; // linear, full scale 1.0
    double truePeak = 0.0;   // linear
    double maxMomentaryLufs = -HUGE_VAL;
    double maxShortTermLufs = -HUGE_VAL;
};

// What a live meter shows: the last 400 ms and 3 s windows measured; -inf until a window is full.
struct Readings {
    double momentaryLufs = -HUGE_VAL;
    double shortTermLufs = -HUGE_VAL;
};

// Rates below this leave no room for the shelf under the Nyquist frequency.
constexpr int MIN_RATE = 4000;
constexpr int MAX_STREAMS = 2;

KWeighting KWeightingFor(int sampleRate);
PeakFilter PeakFilterFor(int sampleRate);

class Meter {
  public:
    // streams 1 or 2, channels 1 or 2, sampleRate at least MIN_RATE (std::invalid_argument otherwise).
    // skipPeaks false computes every interpolated point (for tests: the figures are the same).
    Meter(int streams, int channels, int sampleRate, InstructionSet isa = BestInstructionSet(), bool skipPeaks = true);

    // Interleaved frames of one stream. The streams are measured side by side: what one has ahead of the other
    // waits in the meter, so feed them in step (a job's output lags its input by the limiter's delay).
    void Add(int stream, const float* samples, std::int64_t frames);
    // The same for a caller that makes its floats in place: where up to `wanted` of a stream's next frames go,
    // channel c of frame i at [i * LANES + c], with *frames set to how many fit there (at least one; none and
    // null after Result). Commit then takes the frames written, and nothing else touches the meter in between.
    float* Room(int stream, std::int64_t wanted, std::int64_t* frames);
    void Commit(int stream, std::int64_t frames);

    // After the last Add: measures what is left and returns a stream's figures (the same on every call).
    Figures Result(int stream);

    // A stream's readings after the frames measured so far (a stream ahead of the other is measured as the other
    // catches up).
    Readings Now(int stream) const;

  private:
    struct Bin {
        double energy = 0.0;
        std::uint64_t count = 0;
    };
    // The bins come in pages, each allocated when a block first lands in it: a short file zeroes and visits a
    // few pages, not the whole range (an empty bin adds nothing to any figure).
    struct Histogram {
        std::vector<std::unique_ptr<Bin[]>> pages;
        void Add(double energy);
        template <class F> bool Visit(F visit) const;
        // The relative gate: `below` LU under the loudness of all blocks' mean energy; NaN when there are none.
        double Gate(double below) const;
        static bool Passes(const Bin& b, double gate);
        // The mean energy of the blocks that pass the gate (0 when none), and their count.
        double Mean(double gate, std::uint64_t* count) const;
        // The loudness of the rank-th block (from 0, the quietest) of those that pass.
        double Rank(double gate, std::uint64_t rank) const;
    };
    struct Stream {
        std::int64_t written = PEAK_HISTORY; // the buffer's frames this stream filled
        std::int64_t fill = 0;               // frames into the 100 ms block in progress
        std::int64_t blocks = 0;             // 100 ms blocks completed
        double recent[30] = {};              // their energies (sums of squares), the last 30
        int step = 0;                        // 10 ms steps completed in the block in progress
        double stepped[30][10] = {};         // each recent block's energy at the end of each of its steps
        double priorMomentary = 0.0;         // the energy of the 3 blocks before the one in progress
        double priorShortTerm = 0.0;         // of the 29 before it
        double momentaryNow = 0.0;           // the last window's energy per frame
        double shortTermNow = 0.0;
        double maxMomentary = 0.0;
        double maxShortTerm = 0.0;
        Histogram momentary;
        Histogram shortTerm;
    };

    void Pump();
    void Measure(std::int64_t frames, int streamMask);
    void Weigh(const float* x, std::int64_t frames, int streamMask);
    void EndStep(int stream);
    double Window(const Stream& s, double energy, int blocks, double prior) const;
    void MeasureAlone(int stream);
    void EndBlock(int stream);
    double RecentSum(const Stream& s, int count) const;

    int streams_;
    int channels_;
    std::int64_t blockFrames_;
    std::int64_t stepEnds_[10]; // frames into a block
    Kernels kernels_;
    KWeighting weighting_;
    PeakFilter filter_;
    bool skipPeaks_;
    // LANES floats a frame: the PEAK_HISTORY frames before read_, then what the streams wrote.
    std::vector<float> buffer_;
    std::int64_t read_ = PEAK_HISTORY;
    WeightingState weights_;
    PeakState peaks_;
    Stream stream_[MAX_STREAMS];
    bool finished_ = false;
};

} // namespace orvo::meter

#endif
