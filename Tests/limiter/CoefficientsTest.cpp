/*
 * Checks how limiter settings and a sample rate become the numbers each channel runs on. Tests go
 * in either through ResetLimiter, which writes the default settings and stores the rate it is
 * given, or through ApplySettings, which takes a settings record and reads the rate already in the
 * engine. Both leave a clamped settings copy in the engine and derived coefficients in its
 * channels, and the tests compare these bit for bit with fixed values. Engines are mostly filled
 * with garbage first, so a field that the derivation forgets to write shows up as a mismatch.
 */
#include "limiter/LimiterEngine.h"
#include "support/DefaultTuning.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

TEST(Coefficients, DefaultsAt48000)
{
    LimiterSettings settings;
    LimiterEngine engine;
    ResetLimiter(&settings, 48000.0f, &engine);
    const ChannelLimiter& c = engine.channelLimiters[0];
    EXPECT_EQ(Bits(c.inputGain), Bits(1.58489323f));
    // The attack is 5 ms, which is 240 samples at 48000 Hz, and 10^(-1/240) gives 0.99045.
    EXPECT_EQ(Bits(c.attackStep), Bits(0.990451753f));
    EXPECT_EQ(Bits(c.ceiling), Bits(0.906984806f));
    // The release uses base e instead of 10: 1384 ms is 66432 samples, and e^(-1/66432) gives
    // 0.999985.
    EXPECT_EQ(Bits(c.releaseCoeff), Bits(0.999984920f));
    EXPECT_EQ(Bits(c.invCeiling), Bits(1.10255432f));
}

namespace {

// The tables below fill this by position and every field is a float, so reordering the fields
// would still compile but compare the wrong values.
struct Expected {
    float inputGain, threshold, attackStep, ceiling, holdSamples, releaseCoeff, invCeiling;
};

// Comparing bit patterns makes a difference of one float unit fail, and it also tells 0.0 from
// -0.0.
void ExpectCoefficients(const ChannelLimiter& c, const Expected& e)
{
    EXPECT_EQ(Bits(c.inputGain), Bits(e.inputGain));
    EXPECT_EQ(Bits(c.threshold), Bits(e.threshold));
    EXPECT_EQ(Bits(c.attackStep), Bits(e.attackStep));
    EXPECT_EQ(Bits(c.ceiling), Bits(e.ceiling));
    EXPECT_EQ(Bits(c.holdSamples), Bits(e.holdSamples));
    EXPECT_EQ(Bits(c.releaseCoeff), Bits(e.releaseCoeff));
    EXPECT_EQ(Bits(c.invCeiling), Bits(e.invCeiling));
}

void ExpectSameSettings(const LimiterSettings& a, const LimiterSettings& b)
{
    EXPECT_EQ(Bits(a.inputGainDb), Bits(b.inputGainDb));
    EXPECT_EQ(Bits(a.thresholdDb), Bits(b.thresholdDb));
    EXPECT_EQ(Bits(a.attackMs), Bits(b.attackMs));
    EXPECT_EQ(Bits(a.releaseMs), Bits(b.releaseMs));
    EXPECT_EQ(Bits(a.ceilingOffsetDb), Bits(b.ceilingOffsetDb));
    EXPECT_EQ(Bits(a.holdMs), Bits(b.holdMs));
    EXPECT_EQ(Bits(a.lookaheadSamples), Bits(b.lookaheadSamples));
}

// The order must follow the fields of Expected, since a swapped pair of floats would compile
// unnoticed.
Expected CoefficientsOf(const ChannelLimiter& c)
{
    return {c.inputGain, c.threshold, c.attackStep, c.ceiling, c.holdSamples, c.releaseCoeff, c.invCeiling};
}

constexpr LimiterSettings kDefaults = DEFAULT_TUNING;

// The engine is large; keep it off the stack and start it from garbage so nothing passes by accident.
std::unique_ptr<LimiterEngine> DirtyEngine(float sampleRate)
{
    auto engine = std::make_unique<LimiterEngine>();
    // Each float becomes 0x5A5A5A5A, about 1.5e16, which cannot be mistaken for a cleared or
    // derived value.
    std::memset(engine.get(), 0x5A, sizeof(LimiterEngine));
    // ApplySettings takes no rate argument, so the rate has to be in place before it is called.
    // Tests that use ResetLimiter pass 0 here because it stores its own rate.
    engine->sampleRate = sampleRate;
    return engine;
}

} // namespace

TEST(Coefficients, DefaultResetAtBothCommonRates)
{
    // The attack and release factors alone differ between the rows, as the other values come from
    // decibels or from a hold of zero.
    const struct {
        float rate;
        Expected expected;
    } cases[] = {
        {44100.0f, {1.58489323f, 1.0f, 0.989611745f, 0.906984806f, 0.0f, 0.999983609f, 1.10255432f}},
        {48000.0f, {1.58489323f, 1.0f, 0.990451753f, 0.906984806f, 0.0f, 0.999984920f, 1.10255432f}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rate);
        LimiterSettings settings;
        // The caller's record is an output of ResetLimiter, so it starts as garbage too, to prove
        // that every field is written.
        std::memset(&settings, 0x5A, sizeof(settings));
        auto engine = DirtyEngine(0.0f);
        ResetLimiter(&settings, test.rate, engine.get());
        ExpectSameSettings(settings, kDefaults);
        ExpectSameSettings(engine->settings, kDefaults);
        EXPECT_EQ(Bits(engine->sampleRate), Bits(test.rate));
        for (const ChannelLimiter& c : engine->channelLimiters) {
            ExpectCoefficients(c, test.expected);
            EXPECT_EQ(c.writePos, 131);
            EXPECT_EQ(c.readPos, 0);
            EXPECT_EQ(Bits(c.gain), Bits(1.0f));
            EXPECT_EQ(Bits(c.holdCount), 0u);
            EXPECT_EQ(Bits(c.filterState1), 0u);
            EXPECT_EQ(Bits(c.filterState2), 0u);
            // The ring must be silent after a reset, or old samples would be played out. ASSERT
            // ends the test at the first bad slot instead of reporting thousands.
            for (float slot : c.ring)
                ASSERT_EQ(Bits(slot), 0u);
        }
    }
}

TEST(Coefficients, SettingsOutsideTheRangesAreClampedInTheEngineCopyOnly)
{
    // Settings are listed as input gain, threshold, attack, release, ceiling offset, hold and
    // lookahead. The ceiling offset goes against the row names: -2 is raised to -1 in the first
    // row and 0.5 is lowered to 0 in the second. The ceiling is relative to the threshold, so a
    // threshold of -100 dB with offset 0 gives a ceiling of 0.00001 and an inverse of 100000. Hold
    // has an upper limit of 20 ms, but -1 ms passes through unchanged.
    const struct {
        const char* name;
        LimiterSettings given;
        LimiterSettings clamped;
        Expected expected;
        std::int32_t writePos;
    } cases[] = {
        {"above",
         {40.0f, 5.0f, 0.05f, 3000.0f, -2.0f, 25.0f, 131.0f},
         {30.0f, 0.0f, 0.1f, 2000.0f, -1.0f, 20.0f, 131.0f},
         {31.6227760f, 1.0f, 0.618965805f, 0.891250908f, 960.0f, 0.999989569f, 1.12201846f},
         131},
        {"below",
         {-5.0f, -150.0f, 0.0f, 5.0f, 0.5f, -1.0f, 0.0f},
         {0.0f, -100.0f, 0.1f, 10.0f, 0.0f, -1.0f, 0.0f},
         {1.0f, 9.99999975e-06f, 0.618965805f, 9.99999975e-06f, -47.0f, 0.997918844f, 100000.0f},
         0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const LimiterSettings record = test.given;
        auto engine = DirtyEngine(48000.0f);
        ApplySettings(&record, engine.get());
        // The caller's record must keep its out-of-range values; the limits apply to the copy in
        // the engine.
        ExpectSameSettings(record, test.given);
        ExpectSameSettings(engine->settings, test.clamped);
        for (const ChannelLimiter& c : engine->channelLimiters) {
            ExpectCoefficients(c, test.expected);
            EXPECT_EQ(c.writePos, test.writePos);
            EXPECT_EQ(c.readPos, 0);
        }

        // Deriving again from the clamped copy changes nothing.
        const LimiterSettings clamped = engine->settings;
        auto again = DirtyEngine(48000.0f);
        ApplySettings(&clamped, again.get());
        ExpectSameSettings(again->settings, test.clamped);
        ExpectCoefficients(again->channelLimiters[1], test.expected);
    }
}

TEST(Coefficients, HoldRoundsHalvesUpAndKeepsNegativeTimes)
{
    // The result matches adding 0.5 and then truncating toward zero. At 44100 Hz, 0.5 ms is 22.05
    // samples and gives 22. At 48000 Hz, -1 ms is -48, becomes -47.5 and truncates to -47, where
    // rounding down would give -48. The last row is clamped from 25 to 20 ms first, hence 882.
    const struct {
        float holdMs;
        float rate;
        float holdSamples;
    } cases[] = {
        {0.5f, 44100.0f, 22.0f},   {20.0f, 44100.0f, 882.0f}, {10.0f, 48000.0f, 480.0f}, {2.0f, 48000.0f, 96.0f},
        {-1.0f, 48000.0f, -47.0f}, {-1.0f, 44100.0f, -43.0f}, {25.0f, 44100.0f, 882.0f},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.holdMs << " ms at " << test.rate);
        LimiterSettings record = kDefaults;
        record.holdMs = test.holdMs;
        auto engine = DirtyEngine(test.rate);
        ApplySettings(&record, engine.get());
        EXPECT_EQ(Bits(engine->channelLimiters[0].holdSamples), Bits(test.holdSamples));
        EXPECT_EQ(Bits(engine->channelLimiters[1].holdSamples), Bits(test.holdSamples));
    }
}

TEST(Coefficients, LookaheadPlacesTheWritePositionInsideTheRing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The fraction is dropped and the result kept within 0 to 2000, so 131.9 gives 131 and 2001
    // gives 2000. Infinities go to the nearer end and NaN to 0, so no input can yield an index
    // outside that range.
    const struct {
        float lookahead;
        std::int32_t writePos;
    } cases[] = {
        {131.9f, 131}, {2000.0f, 2000}, {0.0f, 0},  {0.9f, 0}, {2000.5f, 2000}, {2001.0f, 2000},
        {1e9f, 2000},  {inf, 2000},     {-1.0f, 0}, {-inf, 0}, {nan, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.lookahead);
        LimiterSettings record = kDefaults;
        record.lookaheadSamples = test.lookahead;
        auto engine = DirtyEngine(48000.0f);
        ApplySettings(&record, engine.get());
        for (const ChannelLimiter& c : engine->channelLimiters) {
            EXPECT_EQ(c.writePos, test.writePos);
            EXPECT_EQ(c.readPos, 0);
        }
    }
}

TEST(Coefficients, RateIsStoredAsGivenAndTruncatedForTheDerivation)
{
    LimiterSettings settings;
    auto fractional = DirtyEngine(0.0f);
    ResetLimiter(&settings, 44100.7f, fractional.get());
    EXPECT_EQ(Bits(fractional->sampleRate), Bits(44100.7f));
    // These are the 44100 Hz values: 44100.7 is cut to 44100 before the time constants are
    // computed, while the engine keeps the fraction.
    ExpectCoefficients(fractional->channelLimiters[0],
                       {1.58489323f, 1.0f, 0.989611745f, 0.906984806f, 0.0f, 0.999983609f, 1.10255432f});

    // At 0 Hz both time constants are zero samples: -1/0 is minus infinity and the factors become 0.
    auto zero = DirtyEngine(0.0f);
    ResetLimiter(&settings, 0.0f, zero.get());
    ExpectCoefficients(zero->channelLimiters[1], {1.58489323f, 1.0f, 0.0f, 0.906984806f, 0.0f, 0.0f, 1.10255432f});
}

TEST(Coefficients, RatesAtOrAbove2To31SaturateTheWholeNumberRate)
{
    // The whole-number rate saturates at INT32_MAX instead of overflowing; its float is 2^31 again.
    LimiterSettings record = kDefaults;
    auto saturated = DirtyEngine(0.0f);
    // ResetChannel takes the whole-number rate directly, so this baseline does not pass through
    // the float conversion under test.
    ResetChannel(&saturated->channelLimiters[0], &record, INT32_MAX);

    const Expected expected = CoefficientsOf(saturated->channelLimiters[0]);
    // 2^32 is the telling case: used unsaturated, it would double the attack time in samples and
    // move the attack step closer to 1. A conversion that wrapped to a negative rate would fail at
    // both values.
    for (float rate : {2147483648.0f, 4294967296.0f}) {
        SCOPED_TRACE(rate);
        LimiterSettings settings;
        auto engine = DirtyEngine(0.0f);
        ResetLimiter(&settings, rate, engine.get());
        ExpectCoefficients(engine->channelLimiters[0], expected);
        ExpectCoefficients(engine->channelLimiters[1], expected);
    }
}

TEST(Coefficients, TruncationToInt32SaturatesAndMapsNanToZero)
{
    const float inf = std::numeric_limits<float>::infinity();
    // 2147483520 is the largest float below 2^31 and must convert exactly, while 2^31 itself no
    // longer fits. On the negative side -2^31 still fits, and the next float below it,
    // -2147483904, is the first to saturate. A plain C++ cast is undefined for the values that do
    // not fit and for NaN, so each needs a defined result here.
    const struct {
        float value;
        std::int32_t expected;
    } cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {1.9f, 1},
        {-1.9f, -1},
        {-47.5f, -47},
        {2147483520.0f, 2147483520},
        {-2147483648.0f, INT32_MIN},
        {2147483648.0f, INT32_MAX},
        {4294967296.0f, INT32_MAX},
        {inf, INT32_MAX},
        {-2147483904.0f, INT32_MIN},
        {-inf, INT32_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.value);
        EXPECT_EQ(TruncateToInt32(test.value), test.expected);
    }
}
