/*
 * Inspects a limiter instance without changing it and puts every broken rule into words.
 * DescribeStateFault checks the bypass and fade fields, works out the expected lookahead, and
 * hands each of the two channels to CheckChannel, which appends to the same stream.
 */
#include "support/StateChecks.h"

#include <cmath>
#include <sstream>

namespace {

bool InUnitRange(float value)
{
    // NaN fails both comparisons and so counts as out of range.
    return value >= 0.0f && value <= 1.0f;
}

void CheckChannel(const ChannelLimiter& channel, int index, int lookahead, std::ostringstream* faults)
{
    const auto fault = [&](const char* what, double value) {
        *faults << "channel " << index << ": " << what << " = " << value << "; ";
    };
    if (!InUnitRange(channel.gain)) fault("gain", channel.gain);
    if (!std::isfinite(channel.holdCount)) fault("holdCount", channel.holdCount);
    if (!std::isfinite(channel.filterState1)) fault("filterState1", channel.filterState1);
    if (!std::isfinite(channel.filterState2)) fault("filterState2", channel.filterState2);
    if (channel.readPos < 0 || channel.readPos > LOOKAHEAD_MAX) fault("readPos", channel.readPos);
    if (channel.writePos < 0 || channel.writePos > LOOKAHEAD_MAX) fault("writePos", channel.writePos);
    // Adding the ring size keeps the remainder from going negative once the write position has
    // wrapped: write 0 and read 131 slots before the end give 131.
    const int distance = (channel.writePos - channel.readPos + LOOKAHEAD_RING_SIZE) % LOOKAHEAD_RING_SIZE;
    if (distance != lookahead) fault("writePos - readPos", distance);
    // Stops at the first NaN, so a spoiled ring adds one entry to the text instead of thousands.
    for (int slot = 0; slot < LOOKAHEAD_RING_SIZE; ++slot) {
        if (std::isnan(channel.ring[slot])) {
            fault("NaN in ring slot", slot);
            break;
        }
    }
}

} // namespace

std::string DescribeStateFault(const LimiterEffect& instance)
{
    std::ostringstream faults;
    if (instance.bypassState != 0 && instance.bypassState != 1)
        faults << "bypassState " << instance.bypassState << "; ";
    if (instance.pendingBypass != 0 && instance.pendingBypass != 1)
        faults << "pendingBypass " << instance.pendingBypass << "; ";
    if (!InUnitRange(instance.fadeGain)) faults << "fadeGain " << instance.fadeGain << "; ";
    // A ramp ends at exactly 1; any other gain with a zero rate would stay there.
    if (instance.fadeRate == 0.0f && instance.fadeGain != 1.0f)
        faults << "idle ramp with fadeGain " << instance.fadeGain << "; ";
    if (std::isnan(instance.fadeRate)) faults << "fadeRate NaN; ";

    // The lookahead as the reset placed the positions: truncated, held to the ring.
    const float setting = instance.engine.settings.lookaheadSamples;
    // The negated comparison sends NaN and negative settings to 0 before the cast.
    const int lookahead = !(setting >= 0.0f) ? 0 : setting > LOOKAHEAD_MAX ? LOOKAHEAD_MAX : static_cast<int>(setting);
    for (int c = 0; c < 2; ++c)
        CheckChannel(instance.engine.channelLimiters[c], c, lookahead, &faults);
    return faults.str();
}
