// The two transcendental steps of the mixing: the exponential of a double into a 100-bit
// XFloat, and the logarithm of a 100-bit XFloat back to a double. Each is evaluated in
// fixed point with a written error bound and answers only when the bound proves the
// rounding; the rare rest goes to MPFR. A correctly rounded result is unique, so the bits
// are MPFR's either way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eval/wide_int.h"
#include "eval/xfloat.h"

namespace quorvane {

// e^x rounded to nearest at 100 bits, as mpfr_exp at precision 100 of x.
XFloat Exp(double x);

// out[i] = Exp(x[i]) for i < n, with the fixed-point work of four arguments interleaved.
void ExpMany(const double* x, XFloat* out, std::size_t n);

// ln t rounded to nearest at 100 bits and then to the nearest double, as mpfr_log at
// precision 100 followed by mpfr_get_d, both to nearest.
double LogToDouble(const XFloat& t);

// The fixed-point paths alone, for the tests and for the search for hard cases. Each
// returns true and sets its result when its error bound proves the rounding; otherwise it
// returns false and leaves the result alone.
//
// ExpIfProvable: for 2^-40 <= |x| <= 2^20; declines NaN, infinities, the rest, and the
// rare x whose e^x lies within ExpMargin units (of the 128-bit approximation) of a
// halfway point between 100-bit numbers.
bool ExpIfProvable(double x, XFloat* y);
// LogToDoubleIfProvable: for a regular positive t whose logarithm is not within about
// 2^-16 of 0; declines the rare t whose logarithm lies too close to a halfway point
// between doubles (within LogMarginUnits units plus half a 100-bit place).
bool LogToDoubleIfProvable(const XFloat& t, double* out);

namespace detail {

// The approximation behind ExpIfProvable: e^x ~ m 2^(exponent - 128) with
// 2^127 <= m < 2^128, within ExpErrorUnits units of m.
struct ExpApproximation {
  u128 m;
  std::int64_t exponent;
};
ExpApproximation ApproximateExp(double x);  // 2^-40 <= |x| <= 2^20
inline constexpr u128 ExpErrorUnits = 256;
inline constexpr u128 ExpMargin = 512;

// The approximation behind LogToDoubleIfProvable: ln t ~ y / 2^96, within LogErrorUnits
// units of y. For a regular positive t.
__int128 ApproximateLog(const XFloat& t);
inline constexpr u128 LogErrorUnits = 8;
inline constexpr u128 LogMarginUnits = 128;

}  // namespace detail
}  // namespace quorvane
