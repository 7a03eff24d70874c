// Counts of output samples at the levels a listener cares about: at full scale of the output's format
// (ClipCounter), and on the library's integer clamp (ClampCounter). Both are fed by the job's writer, the samples as
// the host holds them; the loudness and the sample and true peaks are the meter's (Loudness.h, meter/).
#ifndef ORVO_HOST_LEVELS_H
#define ORVO_HOST_LEVELS_H

#include <OrvoFrontEnd.h>

#include <cstdint>
#include <type_traits>

namespace orvo {

// How many of the integer samples pass the test, counted in runs short enough that lanes of the samples' own
// width cannot overflow, which the compiler vectorises.
template <class Sample, class Test> std::int64_t CountWhere(const Sample* samples, std::int64_t count, Test test)
{
    using Lane = std::make_unsigned_t<Sample>;
    constexpr std::int64_t RUN = 32768;
    std::int64_t n = 0;
    for (std::int64_t start = 0; start < count; start += RUN) {
        const std::int64_t end = count - start < RUN ? count : start + RUN;
        Lane run = 0;
        for (std::int64_t i = start; i < end; ++i)
            run += static_cast<Lane>(test(samples[i]));
        n += run;
    }
    return n;
}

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

// The count of limited output samples that sit on the library's integer clamp (+-0.99 of full scale, written as
// +-32439 of 32767 or +-8304722 of 8388607), fed a sample path's samples as its codec holds them. The float path has
// no clamp and counts nothing. This is not ClipCounter's count, which is of samples at full scale of the output's
// format.
class ClampCounter {
  public:
    template <class Codec> void Add(const typename Codec::Sample* samples, std::int64_t count)
    {
        if constexpr (Codec::CLAMP_LEVEL > 0.0) {
            using Sample = typename Codec::Sample;
            count_ += CountWhere(samples, count, [](Sample s) { return (s == Codec::CLAMP) | (s == -Codec::CLAMP); });
        }
    }
    std::int64_t Count() const { return count_; }

  private:
    std::int64_t count_ = 0;
};

// The bits of the integer samples of a libsndfile format (8, 16, 24, 32), or 0 for float and compressed formats.
int IntegerBits(int format);

} // namespace orvo

#endif
