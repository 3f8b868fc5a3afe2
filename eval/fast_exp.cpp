// e^x for a double x, correctly rounded to 100 bits, in 128-bit fixed point.
//
// With n = round(x * 256 / ln 2), j = n mod 256, k = floor(n / 256) and r = x - n ln2 / 256,
//   e^x = 2^k * 2^(j/256) * e^r,   |r| <= ln2 / 512 < 2^-9.5.
// x and ln2/256 are held with 192 fractional bits (x exactly, ln2/256 rounded), so r is
// exact to 2^-128; e^r is a degree-11 Taylor polynomial in Horner form with 126 fractional
// bits; 2^(j/256) comes from a table rounded to 126 fractional bits. The relative error of
// the 128-bit result is below 2^-121 (r: 2^-128; ln2/256: 2^-164; twelve truncations and
// rounded coefficients in Horner: 2^-122; Taylor remainder: 2^-130; table: 2^-127; final
// product: 2^-123.9), that is below 2^7 units of the 128-bit significand. The 100-bit
// rounding is accepted only when the 28 discarded bits lie more than 2^12 units from the
// halfway point, so it is the rounding of the exact value; otherwise the caller falls back
// to MPFR. e^x is never exactly halfway (it is transcendental for rational x != 0).
#include "eval/fast_exp.h"

#include <gmp.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvane {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr int TableBits = 8;
constexpr int TableSize = 1 << TableBits;
constexpr int Terms = 11;  // Taylor terms r^1 .. r^11

struct Tables {
  u128 pow2[TableSize];  // 2^(j/256) * 2^126, rounded
  u128 inv_fact[Terms + 1];  // 2^126 / k!, rounded
  u64 ln2_256[3];        // ln2 / 256 * 2^192, rounded; little-endian limbs

  Tables() {
    mpfr_t t;
    mpz_t z;
    mpfr_init2(t, 320);
    mpz_init(z);
    auto to_u128 = [&](mpfr_srcptr v, int shift) {
      mpfr_mul_2si(t, v, shift, MPFR_RNDN);
      mpfr_get_z(z, t, MPFR_RNDN);
      return static_cast<u128>(mpz_getlimbn(z, 0)) | (static_cast<u128>(mpz_getlimbn(z, 1)) << 64);
    };
    mpfr_t v;
    mpfr_init2(v, 320);
    for (int j = 0; j < TableSize; ++j) {
      mpfr_set_ui(v, static_cast<unsigned long>(j), MPFR_RNDN);
      mpfr_div_2ui(v, v, TableBits, MPFR_RNDN);
      mpfr_exp2(v, v, MPFR_RNDN);
      pow2[j] = to_u128(v, 126);
    }
    mpfr_set_ui(v, 1, MPFR_RNDN);
    for (int k = 0; k <= Terms; ++k) {
      if (k > 0) mpfr_div_ui(v, v, static_cast<unsigned long>(k), MPFR_RNDN);
      inv_fact[k] = to_u128(v, 126);
    }
    mpfr_const_log2(v, MPFR_RNDN);
    mpfr_mul_2si(t, v, 192 - TableBits, MPFR_RNDN);
    mpfr_get_z(z, t, MPFR_RNDN);
    for (int i = 0; i < 3; ++i) ln2_256[i] = mpz_getlimbn(z, i);
    mpz_clear(z);
    mpfr_clear(v);
    mpfr_clear(t);
  }
};

const Tables& GetTables() {
  static const Tables tables;  // built once, thread-safely, on first use
  return tables;
}

// High 128 bits of the 256-bit product a * b.
inline u128 MulHigh(u128 a, u128 b) {
  const u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
  const u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
  const u128 p00 = static_cast<u128>(a0) * b0;
  const u128 p01 = static_cast<u128>(a0) * b1;
  const u128 p10 = static_cast<u128>(a1) * b0;
  const u128 p11 = static_cast<u128>(a1) * b1;
  const u128 middle = (p00 >> 64) + static_cast<u64>(p01) + static_cast<u64>(p10);
  return p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
}

}  // namespace

bool ExpRoundedIfProvable(mpfr_ptr y, double x) {
  const double ax = std::fabs(x);
  if (!(ax >= 0x1p-40 && ax <= 0x1p20)) return false;  // NaN fails too
  const Tables& tab = GetTables();

  // |n| = round(|x| 256 / ln2) < 2^29; any nearby integer keeps |r| within the bound,
  // since the double product is off by far less than one.
  const u64 n_abs = static_cast<u64>(std::nearbyint(ax * 369.3299304675746));

  // |x| * 2^192 exactly, as four 64-bit limbs: |x| = mant * 2^(e - 53), 2^52 <= mant < 2^53.
  int e = 0;
  const double frac = std::frexp(ax, &e);
  const u64 mant = static_cast<u64>(std::ldexp(frac, 53));
  const int shift = 192 + e - 53;  // between 99 and 159 for the accepted range
  u64 xs[4] = {0, 0, 0, 0};
  {
    const int limb = shift / 64, bits = shift % 64;
    xs[limb] = mant << bits;
    if (bits != 0 && limb + 1 < 4) xs[limb + 1] = mant >> (64 - bits);
  }
  // |n| * ln2/256 * 2^192 as four limbs.
  u64 nl[4];
  {
    u128 carry = 0;
    for (int i = 0; i < 3; ++i) {
      const u128 p = static_cast<u128>(n_abs) * tab.ln2_256[i] + carry;
      nl[i] = static_cast<u64>(p);
      carry = p >> 64;
    }
    nl[3] = static_cast<u64>(carry);
  }
  // d = |x| - |n| ln2/256, scaled by 2^192, modulo 2^256 (two's complement).
  u64 d[4];
  {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 diff = static_cast<u128>(xs[i]) - nl[i] - borrow;
      d[i] = static_cast<u64>(diff);
      borrow = static_cast<u64>(diff >> 64) & 1;
    }
  }
  // |d| < 2^184: bits 64..191 hold r * 2^128 in two's complement.
  const bool d_negative = (d[3] >> 63) != 0;
  u128 r = (static_cast<u128>(d[2]) << 64) | d[1];
  if (d_negative) r = ~r + 1;  // |r| * 2^128, truncated toward -inf before negation
  // e^x = e^(sign (|x| - |n| L)): the sign of r in the product is the sign of x times d's.
  const bool r_negative = (x < 0) != d_negative;

  // e^r by Horner: t = 1/k! + r t, from k = 11 down to 0, 126 fractional bits.
  u128 t = tab.inv_fact[Terms];
  for (int k = Terms - 1; k >= 0; --k) {
    const u128 rt = MulHigh(r, t);  // 128 + 126 - 128 = 126 fractional bits
    t = r_negative ? tab.inv_fact[k] - rt : tab.inv_fact[k] + rt;
  }

  // n = sign(x) |n|: j = n mod 256, k = floor(n / 256).
  const std::int64_t n = x < 0 ? -static_cast<std::int64_t>(n_abs) : static_cast<std::int64_t>(n_abs);
  const int j = static_cast<int>(n & (TableSize - 1));
  const std::int64_t k2 = (n - j) / TableSize;

  // 2^(j/256) e^r with 126 + 126 - 128 = 124 fractional bits, in [0.99, 2.03).
  const u128 p = MulHigh(tab.pow2[j], t);
  const int lead = p >> 64 ? __builtin_clzll(static_cast<u64>(p >> 64)) : 64 + __builtin_clzll(static_cast<u64>(p));
  const u128 m = p << lead;  // 2^127 <= m < 2^128; e^x ~ m * 2^(k2 - 124 - lead)

  constexpr u128 Rest = (static_cast<u128>(1) << 28) - 1;
  constexpr u128 Half = static_cast<u128>(1) << 27;
  const u128 rest = m & Rest;
  const u128 distance = rest > Half ? rest - Half : Half - rest;
  if (distance <= (1u << 12)) return false;  // too close to halfway to decide here

  u128 sig = m >> 28;  // 100 bits
  std::int64_t exponent = k2 + 4 - lead;  // value = (sig / 2^100) * 2^exponent
  if (rest > Half) {
    ++sig;
    if (sig >> 100) {
      sig >>= 1;
      ++exponent;
    }
  }
  const u128 aligned = sig << 28;
  mp_limb_t limbs[2] = {static_cast<mp_limb_t>(aligned), static_cast<mp_limb_t>(aligned >> 64)};
  mpfr_t view;
  mpfr_custom_init_set(view, MPFR_REGULAR_KIND, static_cast<mpfr_exp_t>(exponent), 100, limbs);
  mpfr_set(y, view, MPFR_RNDN);
  return true;
}

void ExpExtended(mpfr_ptr y, double x) {
  if (ExpRoundedIfProvable(y, x)) return;
  mpfr_set_d(y, x, MPFR_RNDN);
  mpfr_exp(y, y, MPFR_RNDN);
}

}  // namespace quorvane
