// The job's second stage: one library instance, fed a block's stereo frames in calls of at most
// ORVO_MAX_BLOCK_FRAMES, in place.
#ifndef ORVO_HOST_JOB_LIMITER_H
#define ORVO_HOST_JOB_LIMITER_H

#include <OrvoLimiter.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvo::job {

class Limiter {
  public:
    // An instance for samples of bits (InitEffect's width) and bytes each, bypassed or not; name is the input's,
    // for messages. Throws HostError.
    Limiter(std::uint8_t bits, std::size_t bytes, int sampleRate, bool bypass, const std::string& name);
    ~Limiter();
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    void Limit(std::uint8_t* stereo, std::int64_t frames);

  private:
    LimiterEffect* instance_ = nullptr;
    std::size_t frameBytes_;
    std::string name_;
};

} // namespace orvo::job

#endif
