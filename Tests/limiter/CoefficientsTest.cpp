#include "limiter/LimiterEngine.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

TEST(Coefficients, DefaultsAt48000)
{
    LimiterSettings settings;
    LimiterEngine engine;
    ResetLimiter(&settings, 48000.0f, &engine);
    const ChannelLimiter& c = engine.channelLimiters[0];
    EXPECT_EQ(Bits(c.inputGain), Bits(1.58489323f));
    EXPECT_EQ(Bits(c.attackStep), Bits(0.990451753f));
    EXPECT_EQ(Bits(c.ceiling), Bits(0.906984806f));
    EXPECT_EQ(Bits(c.releaseCoeff), Bits(0.999984920f));
    EXPECT_EQ(Bits(c.invCeiling), Bits(1.10255432f));
}
