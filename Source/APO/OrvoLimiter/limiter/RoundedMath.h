// 10^x and e^x for the coefficient derivation, the same on every platform.
//
// Each result is the exact power of the widened x rounded once to double (correctly rounded), then rounded to
// float: what a correctly rounded double-precision pow or exp gives, without depending on the platform's libm.
// C libraries differ in the last bits of the double (MinGW-w64's pow and exp run on the x87 unit, at whatever
// precision the host process has set it to), and a last-bit difference can change the float after rounding.
#ifndef ORVO_LIMITER_ROUNDED_MATH_H
#define ORVO_LIMITER_ROUNDED_MATH_H

float RoundedPow10(float x);
float RoundedExp(float x);

#endif
