// The count of output samples that sit on the library's integer clamp. On the 16- and packed 24-bit paths the
// library clamps the limited signal to +-0.99 of full scale and writes it as +-32439 (of 32767) or +-8304722
// (of 8388607); the float path has no clamp. This is not ClipCounter's count, which is of samples at full scale
// of the output's format.
#ifndef ORVO_HOST_CLAMP_COUNTER_H
#define ORVO_HOST_CLAMP_COUNTER_H

#include <cstdint>

namespace orvo {

// The clamp as the library applies it: a single-precision bound, times the format's full scale, truncated.
inline constexpr float INTEGER_CLAMP = 0.99f;
inline constexpr int CLAMP_16 = static_cast<int>(INTEGER_CLAMP * 32767.0f);
inline constexpr int CLAMP_24 = static_cast<int>(INTEGER_CLAMP * 2147483648.0f) >> 8;
static_assert(CLAMP_16 == 32439 && CLAMP_24 == 8304722);

// Fed the limited output as the host holds it: 16-bit samples, or 24-bit ones in the top three bytes of an int
// (libsndfile's reading). Floats carry no clamp and count nothing.
class ClampCounter {
  public:
    void Add(const short* samples, std::int64_t count) { Count(samples, count, CLAMP_16); }
    void Add(const int* samples, std::int64_t count) { Count(samples, count, CLAMP_24 * 256); }
    void Add(const float*, std::int64_t) {}
    std::int64_t Count() const { return count_; }

  private:
    template <class T> void Count(const T* samples, std::int64_t count, int clamp)
    {
        std::int64_t n = 0;
        for (std::int64_t i = 0; i < count; ++i)
            n += (samples[i] == clamp) | (samples[i] == -clamp);
        count_ += n;
    }
    std::int64_t count_ = 0;
};

} // namespace orvo

#endif
