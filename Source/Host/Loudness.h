// Loudness and peak figures of a job's streams (integrated loudness, loudness range, sample and true peak); the
// counts of output samples at full scale and on the clamp are in Levels.h.
#ifndef ORVO_HOST_LOUDNESS_H
#define ORVO_HOST_LOUDNESS_H

#include "meter/Meter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvo {

struct LoudnessFigures {
    bool measured = false;
    double integratedLufs = -HUGE_VAL; // -inf when the stream is silent or shorter than one 400 ms block
    double rangeLu = 0.0;
    double samplePeak = 0.0; // linear, full scale 1.0
    double truePeak = 0.0;   // linear: BS.1770's interpolator, 4x below 96 kHz, 2x below 192 kHz, else the samples
};

// A file's samples as the meter's floats, fed to one stream of a meter: 16-bit samples full scale 32768; 32-bit
// integers full scale 2^31 (libsndfile's reading of 24-bit PCM); floats full scale 1.0. Interleaved frames of
// the stream's channel count.
class MeterInput {
  public:
    MeterInput(meter::Meter& meter, int stream, int channels);
    void Add(const short* samples, std::int64_t frames);
    void Add(const int* samples, std::int64_t frames);
    void Add(const float* samples, std::int64_t frames);

  private:
    template <class Codec> void Convert(const typename Codec::Sample* samples, std::int64_t frames);
    meter::Meter& meter_;
    int stream_;
    int channels_;
    std::vector<float> scratch_;
};

// Meters one stream on the calling thread with the meter of meter/Meter.h. A rate the meter cannot take (below
// meter::MIN_RATE) is a HostError.
class LoudnessMeter {
  public:
    LoudnessMeter(int channels, int sampleRate);
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    template <class T> void Add(const T* samples, std::int64_t frames) { input_.Add(samples, frames); }
    // After the last Add.
    LoudnessFigures Figures();

  private:
    meter::Meter meter_;
    MeterInput input_;
};

// Meters a job's input and output as the two streams of one meter, their channels the lanes of one computation.
// Both are fed from one thread, in step (what one has ahead of the other waits in the meter: the output lags the
// input by the limiter's delay). A rate the meter cannot take is a HostError.
class JobLoudnessMeter {
  public:
    JobLoudnessMeter(int channels, int sampleRate);
    JobLoudnessMeter(const JobLoudnessMeter&) = delete;
    JobLoudnessMeter& operator=(const JobLoudnessMeter&) = delete;
    template <class T> void AddInput(const T* samples, std::int64_t frames) { input_.Add(samples, frames); }
    template <class T> void AddOutput(const T* samples, std::int64_t frames) { output_.Add(samples, frames); }
    // Both streams' next frames, taken in turns a piece at a time, so that what the input has ahead stays small
    // and the meter's buffer stays in the cache.
    template <class In, class Out>
    void Add(const In* input, std::int64_t inputFrames, const Out* output, std::int64_t outputFrames)
    {
        Feed(inputFrames, outputFrames, Copying(input_, input), Copying(output_, output));
    }
    // The same with the output's floats made straight into the meter (no copy): decodeOutput(to, from, n) writes
    // its frames from `from` on (counted from this call's first), channel c of frame i at to[i * meter::LANES + c].
    template <class In, class DecodeOutput>
    void AddDecoding(const In* input, std::int64_t inputFrames, std::int64_t outputFrames, DecodeOutput decodeOutput)
    {
        Feed(inputFrames, outputFrames, Copying(input_, input), Decoding(1, decodeOutput));
    }
    // After the last Add.
    LoudnessFigures Input();
    LoudnessFigures Output();

  private:
    static constexpr std::int64_t PIECE_FRAMES = 1024;
    // put(from, n): a stream's frames from `from` on into the meter.
    template <class PutInput, class PutOutput>
    void Feed(std::int64_t inputFrames, std::int64_t outputFrames, PutInput putInput, PutOutput putOutput)
    {
        for (std::int64_t done = 0; done < inputFrames || done < outputFrames; done += PIECE_FRAMES) {
            if (done < inputFrames) putInput(done, std::min(inputFrames - done, PIECE_FRAMES));
            if (done < outputFrames) putOutput(done, std::min(outputFrames - done, PIECE_FRAMES));
        }
    }
    template <class T> auto Copying(MeterInput& stream, const T* samples) const
    {
        return [&stream, samples, channels = static_cast<std::int64_t>(channels_)](std::int64_t from, std::int64_t n) {
            stream.Add(samples + from * channels, n);
        };
    }
    template <class Decode> auto Decoding(int stream, Decode& decode)
    {
        return [this, stream, &decode](std::int64_t from, std::int64_t n) {
            while (n > 0) {
                std::int64_t room = 0;
                float* to = meter_.Room(stream, n, &room);
                if (to == nullptr) return;
                decode(to, from, room);
                meter_.Commit(stream, room);
                from += room;
                n -= room;
            }
        };
    }
    int channels_;
    meter::Meter meter_;
    MeterInput input_;
    MeterInput output_;
};

} // namespace orvo

#endif
