// Loudness and peak figures of a stream, measured with libebur128 (integrated loudness, loudness range, sample
// and true peak), and the count of output samples that sit at or were clipped to full scale.
#ifndef ORVO_HOST_LOUDNESS_H
#define ORVO_HOST_LOUDNESS_H

#include <cmath>
#include <cstdint>
#include <memory>

namespace orvo {

struct LoudnessFigures {
    bool measured = false;
    double integratedLufs = -HUGE_VAL; // -inf when the stream is silent or shorter than one 400 ms block
    double rangeLu = 0.0;
    double samplePeak = 0.0; // linear, full scale 1.0
    double truePeak = 0.0;   // linear, 4x oversampled (libebur128's true-peak meter)
};

// Meters a mono or stereo stream at one sample rate, fed with copies of the samples through a bounded pool of
// buffers, so the caller only copies. The work runs on the process's shared meter workers: true peak as one job
// per buffer and channel (the stretches are measured apart and their maxima combined: the same figure as one
// state fed the whole stream, bit for bit), loudness in parts of 40 s measured several at once, whose histograms
// libebur128 joins (the same figures as one state but for the K-weighting filter starting afresh at each part:
// within a thousandth of an LU, see Loudness.cpp). Add and Figures are called from one thread. Unthreaded, Add
// measures on the calling thread, for a batch whose jobs already fill the CPUs, with the same parts and so the
// same figures, bit for bit.
class LoudnessMeter {
  public:
    LoudnessMeter(int channels, int sampleRate, bool threaded = true);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Interleaved frames, the stream's channel count. 16-bit samples full scale 32768; 32-bit integers
    // full scale 2^31 (libsndfile's reading of 24-bit PCM); floats full scale 1.0.
    void Add(const short* samples, std::int64_t frames);
    void Add(const int* samples, std::int64_t frames);
    void Add(const float* samples, std::int64_t frames);

    // Waits for the workers to measure everything added; call once, after the last Add.
    LoudnessFigures Figures();

    struct State; // shared with the true-peak workers

  private:
    template <class T> void Queue(const T* samples, std::int64_t frames, float scale);
    std::unique_ptr<State> state_;
    int channels_;
};

// Counts samples at full scale of an integer output format with the given bits (8, 16, 24 or 32), or, for a float
// output (bits 0), samples at or beyond 1.0. Values are normalised to full scale 1.0 as libsndfile converts them
// (float * 2^(bits-1), clipped to the integer range).
class ClipCounter {
  public:
    explicit ClipCounter(int outputBits);
    void Add(const short* samples, std::int64_t count);
    void Add(const int* samples, std::int64_t count);
    void Add(const float* samples, std::int64_t count);
    std::int64_t Count() const { return count_; }

  private:
    int bits_;
    std::int64_t count_ = 0;
};

// The bits of the integer samples of a libsndfile format (8, 16, 24, 32), or 0 for float and compressed formats.
int IntegerBits(int format);

} // namespace orvo

#endif
