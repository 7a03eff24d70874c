// Process's sample paths and the layout rules they share.
#ifndef ORVO_TRANSPORT_H
#define ORVO_TRANSPORT_H

#include "../effect/LimiterEffect.h"

#include <cstddef>
#include <cstdint>

// Where the left and right samples of the next input and output frame are, and how far apart frames lie.
struct StereoCursors {
    const std::uint8_t* inLeft;
    const std::uint8_t* inRight;
    std::uint8_t* outLeft;
    std::uint8_t* outRight;
    std::size_t stride;
};

// Fills the cursors from the instance's layout for samples of sampleSize bytes. Returns RESULT_OK,
// RESULT_NULL_POINTER for a missing buffer, or RESULT_UNSUPPORTED_FORMAT for an interleaved channel count
// below 2 (no left/right pair inside a frame).
std::int32_t ResolveLayout(const void* input, void* output, const LimiterEffect* instance, std::size_t sampleSize,
                           StereoCursors* cursors);

std::int32_t ProcessFloat(const void* input, void* output, LimiterEffect* instance, std::uint32_t frameCount);
std::int32_t ProcessInteger(const void* input, void* output, LimiterEffect* instance, std::uint32_t frameCount,
                            std::uint32_t bytesPerSample);

#endif
