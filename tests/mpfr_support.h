// High-precision checks of the 100-bit arithmetic with MPFR, shared by the tests and by
// the search for hard cases (tests/tools/find_hard_cases.cpp); no test framework here.
#pragma once

#include <gmp.h>
#include <mpfr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "eval/wide_int.h"
#include "eval/xfloat.h"

namespace quorvane::testkit {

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

// An integer of any size as a WideInt, and back.
inline WideInt ToWide(const mpz_t z) {
  WideInt w;
  std::size_t count = 0;
  mpz_export(w.limb, &count, -1, sizeof(std::uint64_t), 0, 0, z);  // |z|, least significant first
  if (mpz_sgn(z) < 0) w = -w;
  return w;
}

inline void FromWide(const WideInt& w, mpz_t z) {
  const WideInt magnitude = Magnitude(w);
  mpz_import(z, WideLimbs, -1, sizeof(std::uint64_t), 0, 0, magnitude.limb);
  if (w.Negative()) mpz_neg(z, z);
}

// e^x 2^-k at 1500 bits for a finite double x and an integer k (any sizes, as long as the
// value is near 1): v receives it (precision 1500).
inline void ExpTimesPowerOfTwo(double x, const mpz_t k, mpfr_ptr v) {
  mpfr_t q;
  mpfr_init2(q, 1500);
  mpfr_const_log2(q, MPFR_RNDN);
  mpfr_mul_z(q, q, k, MPFR_RNDN);
  mpfr_set_d(v, x, MPFR_RNDN);
  mpfr_sub(v, v, q, MPFR_RNDN);
  mpfr_exp(v, v, MPFR_RNDN);
  mpfr_clear(q);
}

// e^x 2^-k at 1500 bits for a finite double x (any size), with k = floor(x / ln 2), so
// that the value lies in [1/2, 2]: v receives it (precision 1500).
inline void ScaledExp(double x, mpfr_ptr v) {
  mpfr_t q;
  mpz_t k;
  mpfr_init2(q, 1500);
  mpz_init(k);
  mpfr_const_log2(q, MPFR_RNDN);
  mpfr_set_d(v, x, MPFR_RNDN);
  mpfr_div(q, v, q, MPFR_RNDN);
  mpfr_get_z(k, q, MPFR_RNDD);
  ExpTimesPowerOfTwo(x, k, v);
  mpz_clear(k);
  mpfr_clear(q);
}

// The distance of e^x from the nearest halfway point between 100-bit numbers, in the units
// of DistanceToHalfway, for any finite x.
inline double ScaledExpDistanceToHalfway(double x) {
  mpfr_t v;
  mpfr_init2(v, 1500);
  ScaledExp(x, v);
  mpfr_prec_round(v, 400, MPFR_RNDN);
  const double distance = DistanceToHalfway(v, 100);
  mpfr_clear(v);
  return distance;
}

// The significand (128 bits, low 28 zero) of e^x rounded to nearest at 100 bits.
inline u128 ScaledExpRounded(double x) {
  mpfr_t v;
  mpfr_init2(v, 1500);
  ScaledExp(x, v);
  mpfr_prec_round(v, 100, MPFR_RNDN);
  const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(v));
  const u128 sig = U128(limbs[1], limbs[0]);
  mpfr_clear(v);
  return sig;
}

// A hard case of the logarithm, t = sig 2^(E - 128), as tests/hard_cases/log.txt gives it,
// with ln t rounded twice (to 100 bits, then to a double: the module's promise) and once
// (straight to a double), from MPFR at E's bits plus 600.
struct HardLog {
  u128 sig = 0;
  WideInt E;
  std::string region;
  double twice = 0, once = 0;
};

// ln(t 2^E) for a regular t, at E's bits plus 600: y receives it at that precision.
inline void WideLog(const XFloat& t, const mpz_t E, mpfr_ptr y) {
  const mpfr_prec_t precision = static_cast<mpfr_prec_t>(mpz_sizeinbase(E, 2)) + 600;
  mpfr_t ln2;
  mpfr_init2(ln2, precision);
  mpfr_set_prec(y, precision);
  const MpfrView view(t);  // named: mpfr_log is a macro that outlives a temporary
  mpfr_log(y, view, MPFR_RNDN);
  mpfr_const_log2(ln2, MPFR_RNDN);
  mpfr_mul_z(ln2, ln2, E, MPFR_RNDN);
  mpfr_add(y, y, ln2, MPFR_RNDN);
  mpfr_clear(ln2);
}

inline HardLog ParseHardLog(const std::string& line) {
  HardLog c;
  std::istringstream in(line);
  std::string high, low, exponent;
  in >> high >> low >> exponent >> c.region;
  c.sig = U128(std::strtoull(high.c_str(), nullptr, 16), std::strtoull(low.c_str(), nullptr, 16));
  mpz_t E;
  mpz_init_set_str(E, exponent.c_str(), 10);
  c.E = ToWide(E);
  mpfr_t y;
  mpfr_init(y);
  WideLog(XFloat{c.sig, 0, XFloat::Kind::Regular, false}, E, y);
  c.once = mpfr_get_d(y, MPFR_RNDN);
  mpfr_prec_round(y, 100, MPFR_RNDN);
  c.twice = mpfr_get_d(y, MPFR_RNDN);
  mpfr_clear(y);
  mpz_clear(E);
  return c;
}

}  // namespace quorvane::testkit
