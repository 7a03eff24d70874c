// The coefficient powers: exact values, computed independently in 70-digit decimal arithmetic, correctly rounded
// to double and then to float.
#include "limiter/RoundedMath.h"
#include "limiter/LimiterEngine.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

struct PowerCase {
    const char* name;
    std::uint32_t argument;
    std::uint32_t expected;
};

// Arguments as the derivation forms them: (gain dB) * 0.05f, -1 / ((rate * ms) / 1000).
const PowerCase POW10_CASES[] = {
    {"input gain 4 dB", 0x3e4ccccd, 0x3fcaddc8},
    {"ceiling -0.848 dB", 0xbd2dab9f, 0x3f683028},
    {"input gain 30 dB", 0x3fc00000, 0x41fcfb72},
    {"threshold -100 dB", 0xc0a00000, 0x3727c5ac},
    {"ceiling -1 dB", 0xbd4ccccd, 0x3f642905},
    {"attack 5 ms at 48000 Hz", 0xbb888889, 0x3f7d8e3f},
    {"attack 5 ms at 44100 Hz", 0xbb949b93, 0x3f7d5732},
    {"attack 0.1 ms at 48000 Hz", 0xbe555555, 0x3f1e748b},
    // Of all rates, the closest to a float rounding boundary: the exact double lies 9 units of its last place
    // below the midpoint, so a pow off by more than that rounds the float the other way.
    {"attack 5 ms at 1716931584 Hz", 0xb3fa2756, 0x3f7ffffb},
    {"attack 5 ms at 1 Hz: 10^-200", 0xc3480000, 0x00000000},
    {"zero", 0x00000000, 0x3f800000},
    {"negative zero", 0x80000000, 0x3f800000},
    {"exact power 10^1", 0x3f800000, 0x41200000},
    {"exact power 10^7", 0x40e00000, 0x4b189680},
    {"exact power 10^10, rounded", 0x41200000, 0x501502f9},
    {"largest finite float region", 0x421a0000, 0x7f6de741},
    {"beyond the float range", 0x421a6666, 0x7f800000},
    {"smallest float subnormal", 0xc2340000, 0x00000001},
    {"below the float range", 0xc2380000, 0x00000000},
    {"infinity", 0x7f800000, 0x7f800000},
    {"minus infinity (attack at 0 Hz)", 0xff800000, 0x00000000},
};

const PowerCase EXP_CASES[] = {
    {"release 1384 ms at 48000 Hz", 0xb77c8c16, 0x3f7fff03},
    {"release 1384 ms at 44100 Hz", 0xb78970cf, 0x3f7ffeed},
    {"release 2000 ms at 48000 Hz", 0xb72ec33e, 0x3f7fff51},
    {"release 10 ms at 48000 Hz", 0xbb088889, 0x3f7f779c},
    {"release 1384 ms at 1 Hz", 0xbf38f89a, 0x3ef89588},
    // The closest release case: 4 units of the double's last place above the midpoint between 1 - 2^-24 and 1.
    {"release 1384 ms at 24244532 Hz", 0xb3000000, 0x3f800000},
    {"zero", 0x00000000, 0x3f800000},
    {"one", 0x3f800000, 0x402df854},
    {"minus one", 0xbf800000, 0x3ebc5ab2},
    {"largest finite float region", 0x42b170a4, 0x7f7f4648},
    {"beyond the float range", 0x42b175c3, 0x7f800000},
    {"smallest float subnormal", 0xc2ce0000, 0x00000001},
    {"below the float range", 0xc2d00000, 0x00000000},
    {"infinity", 0x7f800000, 0x7f800000},
    {"minus infinity (release at 0 Hz)", 0xff800000, 0x00000000},
};

} // namespace

TEST(RoundedMath, Pow10GivesTheCorrectlyRoundedValue)
{
    for (const PowerCase& test : POW10_CASES) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(Bits(RoundedPow10(FromBits(test.argument))), test.expected);
    }
}

TEST(RoundedMath, ExpGivesTheCorrectlyRoundedValue)
{
    for (const PowerCase& test : EXP_CASES) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(Bits(RoundedExp(FromBits(test.argument))), test.expected);
    }
}

TEST(RoundedMath, NanStaysNan)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(RoundedPow10(nan)));
    EXPECT_TRUE(std::isnan(RoundedExp(nan)));
}

// The C library's pow and exp give the same floats wherever they round correctly, which glibc's do for every
// rate (checked exhaustively when these routines were written); this guards the routines against a change
// that drifts from them over a spread of rates, both coefficient formulas as the derivation forms them.
TEST(RoundedMath, AgreesWithTheCLibraryOverRates)
{
    int mismatches = 0;
    for (std::uint32_t rate = 1; rate < 3000000000u; rate += rate < 200000 ? 1 : rate / 4096) {
        const float fs = static_cast<float>(static_cast<std::int32_t>(std::min(rate, 2147483647u)));
        const float attack = -1.0f / ((fs * 5.0f) / 1000.0f);
        const float release = -1.0f / ((fs * 1384.0f) / 1000.0f);
        const float libmAttack = static_cast<float>(std::pow(10.0, static_cast<double>(attack)));
        const float libmRelease = static_cast<float>(std::exp(static_cast<double>(release)));
        if (Bits(RoundedPow10(attack)) != Bits(libmAttack) && ++mismatches <= 5)
            ADD_FAILURE() << "10^x at " << rate << " Hz";
        if (Bits(RoundedExp(release)) != Bits(libmRelease) && ++mismatches <= 5)
            ADD_FAILURE() << "e^x at " << rate << " Hz";
    }
    EXPECT_EQ(mismatches, 0);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
namespace {

// Sets the x87 precision control for its lifetime, as a host process may have it (64-bit x86 Windows starts
// processes at 53 bits; some libraries set 24), and restores the control word after.
class X87Precision {
  public:
    explicit X87Precision(unsigned short precisionBits)
    {
        __asm__ volatile("fnstcw %0" : "=m"(saved_));
        const unsigned short changed = static_cast<unsigned short>((saved_ & ~0x0300u) | precisionBits);
        __asm__ volatile("fldcw %0" : : "m"(changed));
    }
    ~X87Precision() { __asm__ volatile("fldcw %0" : : "m"(saved_)); }
    X87Precision(const X87Precision&) = delete;
    X87Precision& operator=(const X87Precision&) = delete;

  private:
    unsigned short saved_ = 0;
};

ChannelLimiter DeriveAt48000(const LimiterSettings& record)
{
    auto engine = std::make_unique<LimiterEngine>();
    engine->sampleRate = 48000.0f;
    ApplySettings(&record, engine.get());
    return engine->channelLimiters[0];
}

} // namespace

// Where the C library computes pow on the x87 unit (MinGW-w64), its result follows the precision the host left
// there: at 24 bits, 10^1.5 comes out one float unit low. The derivation must not notice.
TEST(RoundedMath, CoefficientsDoNotDependOnTheX87Precision)
{
    // Input gain 30 dB and ceiling -1 dB (the clamped ends), attack 0.1 ms, release 2000 ms, hold 20 ms.
    const LimiterSettings record = {40.0f, 5.0f, 0.05f, 3000.0f, -2.0f, 25.0f, 131.0f};
    const struct {
        const char* name;
        unsigned short bits;
    } precisions[] = {{"24 bits", 0x0000}, {"53 bits", 0x0200}, {"64 bits", 0x0300}};
    for (const auto& precision : precisions) {
        SCOPED_TRACE(precision.name);
        ChannelLimiter c;
        {
            X87Precision scope(precision.bits);
            c = DeriveAt48000(record);
        }
        EXPECT_EQ(Bits(c.inputGain), Bits(31.6227760f));
        EXPECT_EQ(Bits(c.attackStep), Bits(0.618965805f));
        EXPECT_EQ(Bits(c.ceiling), Bits(0.891250908f));
        EXPECT_EQ(Bits(c.releaseCoeff), Bits(0.999989569f));
        EXPECT_EQ(Bits(c.invCeiling), Bits(1.12201846f));
    }
}
#endif
