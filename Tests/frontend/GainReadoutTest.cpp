// The idle gain and the gain reduction read against it.
#include "support/Signals.h"

#include <OrvoFrontEnd.h>
#include <OrvoLimiter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace fe = orvo::frontend;

// The gain a quiet sine comes out with once settled, sample by sample: the idle gain is what the library gives
// quiet audio, whatever the signal.
float SettledGainOfAQuietSine(std::uint32_t rate)
{
    LimiterEffect* effect = InitEffect(32, 2, 0, rate);
    const std::size_t frames = 16384;
    // A sine at a quarter of the rate, 24 dB below full scale: its peaks are a power of two, so the output over
    // the input is the gain exactly.
    std::vector<float> in(frames);
    for (std::size_t i = 0; i < frames; ++i)
        in[i] = i % 4 == 0 ? 0.0625f : i % 4 == 2 ? -0.0625f : 0.0f;
    std::vector<float> left(frames);
    std::vector<float> right(frames);
    const float* input[2] = {in.data(), in.data()};
    float* output[2] = {left.data(), right.data()};
    Process(input, output, effect, static_cast<std::uint32_t>(frames));
    Deallocate(effect);
    const std::size_t peak = 16000; // a peak of the input, long settled
    return left[peak + ORVO_LATENCY_FRAMES] / in[peak];
}

} // namespace

TEST(IdleGain, IsWhatTheLibraryGivesQuietAudio)
{
    for (std::uint32_t rate : {48000u, 44100u, 96000u, 8000u, 192000u, 768000u}) {
        SCOPED_TRACE(rate);
        const float idle = fe::MeasureIdleGain(rate);
        EXPECT_EQ(Bits(idle), Bits(SettledGainOfAQuietSine(rate)));
        // The tuning's fixed 4 dB input gain.
        EXPECT_NEAR(20.0 * std::log10(idle), 4.0, 0.01);
    }
}

TEST(GainReductionDb, IsTheRatioAgainstTheIdleGain)
{
    const float idle = fe::MeasureIdleGain(48000);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float ratio;
        double expectedDb;
        double tolerance;
    };
    const Case cases[] = {
        {"half the idle gain", 2.0f / idle, 20.0 * std::log10(2.0), 1e-6},
        {"a tenth", 10.0f / idle, 20.0, 1e-5},
        {"above the idle gain", 0.9f / idle, 0.0, 0.0},
        {"no output for a sound input", inf, inf, 0.0},
        {"silence measured", 0.0f, 0.0, 0.0},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double db = fe::GainReductionDb(c.ratio, idle);
        if (c.tolerance == 0.0)
            EXPECT_EQ(db, c.expectedDb);
        else
            EXPECT_NEAR(db, c.expectedDb, c.tolerance);
    }
    // One rounding of the quotient may read a hair above the idle gain; GainReductionDb shows it, the meter not.
    EXPECT_LT(fe::GainReductionDb(1.0f / idle, idle), 1e-5);
    EXPECT_EQ(fe::MeterReductionDb(1.0f / idle, idle, 20.0f), 0.0f);
}

TEST(MeterReductionDb, ReadsZeroWithinRoundingAndStopsAtItsMaximum)
{
    const float idle = fe::MeasureIdleGain(48000);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float ratio;
        float expectedDb;
    };
    const Case cases[] = {
        {"idle", 1.0f / idle, 0.0f},
        {"within 1e-6 above idle", 1.0000005f / idle, 0.0f},
        {"6 dB", 2.0f / idle, static_cast<float>(fe::GainReductionDb(2.0f / idle, idle))},
        {"beyond the maximum", 100.0f / idle, 20.0f},
        {"infinite", inf, 20.0f},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bits(fe::MeterReductionDb(c.ratio, idle, 20.0f)), Bits(c.expectedDb));
    }
    EXPECT_GT(fe::MeterReductionDb(1.00001f / idle, idle, 20.0f), 0.0f);
}
