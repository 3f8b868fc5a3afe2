// e^x for a double x, correctly rounded to 100 bits, and ln t for a 100-bit t, rounded
// to 100 bits and then to a double, in 128-bit fixed point.
//
// Exponential.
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
//
// Logarithm. With t = m 2^E, 1/2 <= m < 1 a 100-bit significand, and c = C / 2^19 a
// 20-bit approximation of 1/m taken from the top 8 bits of m,
//   ln t = E ln2 - ln c + ln(1 + r),   r = m c - 1 exactly, |r| < 2^-7.9.
// ln(1 + r) is a degree-14 series in Horner form with 126 fractional bits; ln c comes from
// a table and ln 2 has 128 fractional bits; the sum has 96 fractional bits and an absolute
// error below 2^-93 (ln 2 times |E| <= 2^30: 2^-98; three truncations to 96 bits: 3 2^-96;
// series: 2^-120). The wanted double is RN53(RN100(ln t)). Where no halfway point between
// doubles lies within that error plus half a 100-bit ulp of the approximation, both
// roundings of every value in reach agree, so the double nearest to the approximation is
// the answer; otherwise the caller falls back to MPFR. ln t is never exactly halfway (it
// is transcendental for rational t != 1).
#include "eval/extended_math.h"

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

constexpr int LogTableBits = 7;  // index: the 7 bits of m after its leading one
constexpr int LogTableSize = 1 << LogTableBits;
constexpr int LogTerms = 14;  // series terms r^1 .. r^14

struct Tables {
  u128 pow2[TableSize];  // 2^(j/256) * 2^126, rounded
  u128 inv_fact[Terms + 1];  // 2^126 / k!, rounded
  u64 ln2_256[3];        // ln2 / 256 * 2^192, rounded; little-endian limbs
  u64 recip[LogTableSize];   // C_j = round(2^19 / (1/2 + (j + 1/2) / 256))
  u128 ln_recip[LogTableSize];  // ln(C_j / 2^19) * 2^126, rounded
  u128 inv[LogTerms + 1];   // 2^126 / k, rounded
  u128 ln2;                 // ln 2 * 2^128, rounded down

  Tables() {
    mpfr_t t;
    mpz_t z;
    mpfr_init2(t, 320);
    mpz_init(z);
    // v * 2^shift as an integer, rounded as asked (the scaling itself is exact).
    auto to_u128 = [&](mpfr_srcptr v, int shift, mpfr_rnd_t rounding = MPFR_RNDN) {
      mpfr_mul_2si(t, v, shift, MPFR_RNDN);
      mpfr_get_z(z, t, rounding);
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
    ln2 = to_u128(v, 128, MPFR_RNDZ);
    for (int j = 0; j < LogTableSize; ++j) {
      // 2^19 / ((256 + 2j + 1) / 512) = 2^28 / (256 + 2j + 1), rounded to an integer
      const u64 denominator = 256 + 2 * static_cast<u64>(j) + 1;
      recip[j] = ((static_cast<u64>(1) << 28) + denominator / 2) / denominator;
      mpfr_set_ui(v, static_cast<unsigned long>(recip[j]), MPFR_RNDN);
      mpfr_div_2ui(v, v, 19, MPFR_RNDN);
      mpfr_log(v, v, MPFR_RNDN);
      ln_recip[j] = to_u128(v, 126);
    }
    for (int k = 1; k <= LogTerms; ++k) {
      mpfr_set_ui(v, 1, MPFR_RNDN);
      mpfr_div_ui(v, v, static_cast<unsigned long>(k), MPFR_RNDN);
      inv[k] = to_u128(v, 126);
    }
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

bool LogToDoubleIfProvable(mpfr_srcptr t, double* out) {
  static_assert(GMP_NUMB_BITS == 64, "two 64-bit limbs hold a 100-bit significand");
  if (!mpfr_regular_p(t) || mpfr_sgn(t) <= 0 || mpfr_get_prec(t) != 100) return false;
  const Tables& tab = GetTables();

  // t = m 2^E with m = sig / 2^100, 2^99 <= sig < 2^100.
  const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(t));
  const u128 sig = ((static_cast<u128>(limbs[1]) << 64) | limbs[0]) >> 28;
  const std::int64_t E = mpfr_get_exp(t);

  // r = m c - 1 = (sig C - 2^119) / 2^119 exactly; |r| < 2^-7.9, held with 128 fractional
  // bits as a magnitude and a sign.
  const int j = static_cast<int>(sig >> 92) & (LogTableSize - 1);
  const u128 product = sig * tab.recip[j];  // < 2^121
  constexpr u128 One119 = static_cast<u128>(1) << 119;
  const bool r_negative = product < One119;
  const u128 r = (r_negative ? One119 - product : product - One119) << 9;

  // ln(1 + r) = r (1 - r (1/2 - r (1/3 - ...))): p = 1/k - r p from k = 14 down to 1.
  u128 p = tab.inv[LogTerms];
  for (int k = LogTerms - 1; k >= 1; --k) {
    const u128 rp = MulHigh(r, p);  // 126 fractional bits
    p = r_negative ? tab.inv[k] + rp : tab.inv[k] - rp;
  }
  const u128 log1p_r = MulHigh(r, p);  // |ln(1 + r)|, 126 fractional bits

  // E ln 2 with 96 fractional bits: |E| < 2^31, so |E| ln2 2^128 / 2^32 < 2^127.
  const u128 e_abs = static_cast<u128>(E < 0 ? -E : E);
  const u128 e_ln2 = ((e_abs * static_cast<u64>(tab.ln2 >> 64)) << 32) +
                     ((e_abs * static_cast<u64>(tab.ln2)) >> 32);

  using i128 = __int128;
  i128 y = E < 0 ? -static_cast<i128>(e_ln2) : static_cast<i128>(e_ln2);
  y -= static_cast<i128>(tab.ln_recip[j] >> 30);
  y += r_negative ? -static_cast<i128>(log1p_r >> 30) : static_cast<i128>(log1p_r >> 30);

  // Round |y| (96 fractional bits) to 53 bits, if no halfway point is within reach.
  const bool negative = y < 0;
  const u128 a = negative ? static_cast<u128>(-y) : static_cast<u128>(y);
  const int bits = a >> 64 ? 128 - __builtin_clzll(static_cast<u64>(a >> 64))
                           : (a ? 64 - __builtin_clzll(static_cast<u64>(a)) : 0);
  if (bits < 80) return false;  // |ln t| below about 2^-16: too little to go on
  const int shift = bits - 53;
  const u128 rest = a & ((static_cast<u128>(1) << shift) - 1);
  const u128 half = static_cast<u128>(1) << (shift - 1);
  // 2^7 units for the error bound (8 units) with room to spare, plus half a 100-bit ulp.
  const u128 reach = (static_cast<u128>(1) << 7) + (a >> 99);
  const u128 distance = rest > half ? rest - half : half - rest;
  if (distance <= reach) return false;
  const u64 mantissa = static_cast<u64>(a >> shift) + (rest > half ? 1 : 0);  // <= 2^53
  const double magnitude = std::ldexp(static_cast<double>(mantissa), shift - 96);
  *out = negative ? -magnitude : magnitude;
  return true;
}

double LogToDouble(mpfr_srcptr t, mpfr_ptr scratch) {
  double result;
  if (LogToDoubleIfProvable(t, &result)) return result;
  mpfr_log(scratch, t, MPFR_RNDN);
  return mpfr_get_d(scratch, MPFR_RNDN);
}

}  // namespace quorvane
