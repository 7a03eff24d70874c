// Process: the layout rules, and the plan every sample format follows through the instance's transport table:
// take the bypass snapshot, then piece by piece read, limit (unless bypassed), and write under the crossfade.
#include "SampleFormats.h"

std::int32_t ResolveLayout(const void* input, void* output, const LimiterEffect* instance, std::size_t sampleSize,
                           StereoCursors* cursors)
{
    if (instance->interleaved != 0 && instance->channelCount < 2) return RESULT_UNSUPPORTED_FORMAT;
    if (input == nullptr || output == nullptr) return RESULT_NULL_POINTER;
    if (instance->interleaved != 0) {
        cursors->inLeft = static_cast<const std::uint8_t*>(input);
        cursors->inRight = cursors->inLeft + sampleSize;
        cursors->outLeft = static_cast<std::uint8_t*>(output);
        cursors->outRight = cursors->outLeft + sampleSize;
        cursors->stride = instance->channelCount * sampleSize;
        return RESULT_OK;
    }
    const auto inputs = static_cast<const void* const*>(input);
    const auto outputs = static_cast<void* const*>(output);
    cursors->inLeft = static_cast<const std::uint8_t*>(inputs[0]);
    cursors->inRight = static_cast<const std::uint8_t*>(inputs[1]);
    cursors->outLeft = static_cast<std::uint8_t*>(outputs[0]);
    cursors->outRight = static_cast<std::uint8_t*>(outputs[1]);
    cursors->stride = sampleSize;
    if (cursors->inLeft == nullptr || cursors->inRight == nullptr || cursors->outLeft == nullptr ||
        cursors->outRight == nullptr)
        return RESULT_NULL_POINTER;
    return RESULT_OK;
}

void RunLimitedPiece(const StereoCursors* at, LimiterEffect* instance, std::uint32_t n)
{
    const TransportTable& t = instance->transport;
    t.readLimited(at, n, instance->scratchIn);
    t.engine(instance->scratchIn, instance->scratchOut, static_cast<std::int32_t>(n), &instance->engine);
    t.writeLimited(at, instance->scratchOut, n, instance->fadeGain, t.fullScale);
}

extern "C" ORVO_API std::int32_t ORVO_CALL Process(const void* input, void* output, LimiterEffect* instance,
                                                   std::uint32_t frameCount)
{
    if (instance == nullptr) return RESULT_NULL_POINTER;
    std::uint32_t remaining = frameCount & 0xFFFFu;
    if (remaining == 0) return RESULT_OK;
    const TransportTable& t = instance->transport;
    StereoCursors at;
    const std::int32_t layout = ResolveLayout(input, output, instance, t.sampleBytes, &at);
    if (layout != RESULT_OK) return layout;

    // The bypass state is read once: a ramp that switches it part-way through the call takes effect next call.
    const bool limiting = instance->bypassState == 0;
    float* const* const in = instance->scratchIn;
    float* const* const source = limiting ? instance->scratchOut : instance->scratchIn;
    float gain = instance->fadeGain;
    std::uint32_t scaledFullScale = t.fullScale;

    // Calls longer than the scratch buffers run in pieces; the snapshot, the gain and the scaled full scale carry
    // across them, so the result equals one long call. Each piece is read whole before any of it is written, so
    // in-place buffers stay correct. A ramp that is not running at the start of a piece cannot start before the
    // call ends.
    while (remaining > 0) {
        const std::uint32_t n = remaining < SCRATCH_FRAMES ? remaining : SCRATCH_FRAMES;
        if (instance->fadeRate == 0.0f) {
            if (limiting) {
                t.runLimited(&at, instance, n);
            } else if (gain == 1.0f) {
                t.copyBypassed(&at, n, in, gain);
            } else {
                t.readBypassed(&at, n, in);
                t.writeBypassed(&at, in, n, gain, scaledFullScale);
            }
        } else {
            if (limiting) {
                t.readLimited(&at, n, in);
                t.engine(in, instance->scratchOut, static_cast<std::int32_t>(n), &instance->engine);
            } else {
                t.readBypassed(&at, n, in);
            }
            t.writeFading(&at, instance, source, n, limiting, &gain, &scaledFullScale);
        }
        const std::size_t bytes = n * at.stride;
        at.inLeft += bytes;
        at.inRight += bytes;
        at.outLeft += bytes;
        at.outRight += bytes;
        remaining -= n;
    }
    return RESULT_OK;
}
