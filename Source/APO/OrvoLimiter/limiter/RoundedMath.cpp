// Powers in double-double arithmetic (about 100 significant bits): far more than a double needs, so the final
// rounding to double is the correct one unless the exact power lies within about 2^-95 (relative) of a rounding
// boundary. Plain double operations only, in a fixed order (no fused multiply-add, see OrvoCompileOptions),
// so every compiler and processor gives the same bits. Runs only when coefficients are derived, never per sample.
#include "RoundedMath.h"

#include <cmath>

namespace {

struct DoubleDouble {
    double hi;
    double lo;
};

// Error-free transformations: the pair holds the exact sum or product.
DoubleDouble TwoSum(double a, double b)
{
    const double sum = a + b;
    const double bPart = sum - a;
    return {sum, (a - (sum - bPart)) + (b - bPart)};
}

// Requires |a| >= |b| (or a == 0); the result is normalised: hi is a + b rounded to nearest.
DoubleDouble QuickTwoSum(double a, double b)
{
    const double sum = a + b;
    return {sum, b - (sum - a)};
}

DoubleDouble TwoProduct(double a, double b)
{
    constexpr double SPLITTER = 134217729.0; // 2^27 + 1: splits a double into two 26-bit halves
    const double aScaled = SPLITTER * a;
    const double aHigh = aScaled - (aScaled - a);
    const double aLow = a - aHigh;
    const double bScaled = SPLITTER * b;
    const double bHigh = bScaled - (bScaled - b);
    const double bLow = b - bHigh;
    const double product = a * b;
    return {product, ((aHigh * bHigh - product) + aHigh * bLow + aLow * bHigh) + aLow * bLow};
}

DoubleDouble Add(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble high = TwoSum(a.hi, b.hi);
    const DoubleDouble low = TwoSum(a.lo, b.lo);
    high.lo += low.hi;
    high = QuickTwoSum(high.hi, high.lo);
    high.lo += low.lo;
    return QuickTwoSum(high.hi, high.lo);
}

DoubleDouble Multiply(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble product = TwoProduct(a.hi, b.hi);
    product.lo += a.hi * b.lo + a.lo * b.hi;
    return QuickTwoSum(product.hi, product.lo);
}

DoubleDouble Divide(DoubleDouble a, double divisor)
{
    const double quotient = a.hi / divisor;
    const DoubleDouble back = TwoProduct(quotient, divisor);
    const double remainder = ((a.hi - back.hi) - back.lo + a.lo) / divisor;
    return QuickTwoSum(quotient, remainder);
}

// ln 2 and ln 10 as sums of three doubles (the nearest doubles to the value and to what remains).
constexpr double LN2[3] = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56, 0x1.7b57a079a1934p-111};
constexpr double LN10[3] = {0x1.26bb1bbb55516p+1, -0x1.f48ad494ea3e9p-53, -0x1.9ebae3ae0260cp-107};

// Beyond these e^y (and 10^x) overflows a double or lies below half its smallest subnormal.
constexpr double EXP_OVERFLOW = 709.8;
constexpr double EXP_UNDERFLOW = -745.2;

// e^y, |y.hi| <= 746, rounded to nearest double.
double ExpOf(DoubleDouble y)
{
    // y = k ln 2 + r, |r| <= ln 2 / 2; k ln 2 is formed exactly enough that r keeps all of y's precision.
    const double k = std::floor(y.hi / LN2[0] + 0.5);
    DoubleDouble r = Add(y, TwoProduct(-k, LN2[0]));
    r = Add(r, TwoProduct(-k, LN2[1]));
    r = Add(r, DoubleDouble{-k * LN2[2], 0.0});

    // e^r = (e^(r / 256))^256; for |s| < 0.0014 the Taylor series of e^s past its 11th term is below 2^-128.
    constexpr int HALVINGS = 8;
    const DoubleDouble s = {std::ldexp(r.hi, -HALVINGS), std::ldexp(r.lo, -HALVINGS)};
    DoubleDouble sum = {1.0, 0.0};
    for (int n = 11; n >= 1; --n)
        sum = Add(DoubleDouble{1.0, 0.0}, Divide(Multiply(s, sum), n));
    for (int i = 0; i < HALVINGS; ++i)
        sum = Multiply(sum, sum);

    // sum is normalised, so sum.hi is sum rounded to double; scaling by 2^k is exact for normal results (smaller
    // ones are far below the float range, where any rounding gives 0).
    return std::ldexp(sum.hi, static_cast<int>(k));
}

double ExpOfClamped(DoubleDouble y)
{
    if (y.hi > EXP_OVERFLOW) return HUGE_VAL;
    if (y.hi < EXP_UNDERFLOW) return 0.0;
    return ExpOf(y);
}

} // namespace

float RoundedExp(float x)
{
    if (x != x) return x;
    return static_cast<float>(ExpOfClamped(DoubleDouble{static_cast<double>(x), 0.0}));
}

float RoundedPow10(float x)
{
    if (x != x) return x;
    const double wide = static_cast<double>(x);
    if (wide * LN10[0] > EXP_OVERFLOW) return static_cast<float>(HUGE_VAL);
    if (wide * LN10[0] < EXP_UNDERFLOW) return 0.0f;
    // x ln 10: x has 24 significant bits, so each partial product is exact as a pair or negligible.
    DoubleDouble y = TwoProduct(wide, LN10[0]);
    y = Add(y, TwoProduct(wide, LN10[1]));
    y = Add(y, DoubleDouble{wide * LN10[2], 0.0});
    return static_cast<float>(ExpOfClamped(y));
}
