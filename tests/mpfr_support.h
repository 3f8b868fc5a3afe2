// High-precision checks of the 100-bit arithmetic with MPFR, shared by the tests and by
// the search for hard cases (tests/tools/find_hard_cases.cpp); no test framework here.
#pragma once

#include <mpfr.h>

#include "eval/xfloat.h"

namespace quorvane::testing {

// Bit-for-bit equality of two XFloats (every NaN equal to every other).
inline bool SameXFloat(const XFloat& a, const XFloat& b) {
  using Kind = XFloat::Kind;
  return a.kind == b.kind &&
         (a.kind == Kind::NaN || (a.negative == b.negative && (a.kind != Kind::Regular || (a.exp == b.exp && a.sig == b.sig))));
}

// How far the nonzero finite v lies from the nearest point halfway between two numbers of
// `precision` bits, in units of the 128-bit significand's last place (2^-128 of the binade
// [2^(e-1), 2^e)). A halfway point exactly is distance 0. Exact for v of up to 400 bits.
inline double DistanceToHalfway(mpfr_srcptr v, int precision) {
  mpfr_t scaled;  // nothing between init and clear can throw
  mpfr_init2(scaled, 400);
  mpfr_abs(scaled, v, MPFR_RNDN);
  mpfr_mul_2si(scaled, scaled, precision - mpfr_get_exp(v), MPFR_RNDN);  // [2^(p-1), 2^p)
  mpfr_frac(scaled, scaled, MPFR_RNDN);
  mpfr_sub_d(scaled, scaled, 0.5, MPFR_RNDN);
  mpfr_abs(scaled, scaled, MPFR_RNDN);
  mpfr_mul_2si(scaled, scaled, 128 - precision, MPFR_RNDN);
  const double distance = mpfr_get_d(scaled, MPFR_RNDN);
  mpfr_clear(scaled);
  return distance;
}

// The distance of e^x, computed at 320 bits, from the nearest halfway point between
// 100-bit numbers, in the units of DistanceToHalfway.
inline double ExpDistanceToHalfway(double x) {
  mpfr_t v;
  mpfr_init2(v, 320);
  mpfr_set_d(v, x, MPFR_RNDN);
  mpfr_exp(v, v, MPFR_RNDN);
  const double distance = DistanceToHalfway(v, 100);
  mpfr_clear(v);
  return distance;
}

}  // namespace quorvane::testing
