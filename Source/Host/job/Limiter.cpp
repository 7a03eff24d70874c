#include "job/Limiter.h"

#include "HostCore.h"

#include <algorithm>

namespace orvo::job {

Limiter::Limiter(std::uint8_t bits, std::size_t bytes, int sampleRate, bool bypass, const std::string& name)
    : frameBytes_(2 * bytes), name_(name)
{
    instance_ = InitEffect(bits, 2, 1, static_cast<std::uint32_t>(sampleRate));
    if (instance_ == nullptr) throw HostError(name, "the limiter could not be created");
    if (bypass) {
        const std::int32_t on = BYPASS_ON;
        SetParam(instance_, PARAM_BYPASS, &on);
    }
}

Limiter::~Limiter()
{
    Deallocate(instance_);
}

void Limiter::Limit(std::uint8_t* stereo, std::int64_t frames)
{
    for (std::int64_t done = 0; done < frames;) {
        const std::int64_t n = std::min<std::int64_t>(ORVO_MAX_BLOCK_FRAMES, frames - done);
        std::uint8_t* at = stereo + done * frameBytes_;
        const std::int32_t result = Process(at, at, instance_, static_cast<std::uint32_t>(n));
        if (result != RESULT_OK)
            throw HostError(name_, "the limiter refused the audio (result " + std::to_string(result) + ")");
        done += n;
    }
}

} // namespace orvo::job
