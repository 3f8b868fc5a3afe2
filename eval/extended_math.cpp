// e^x for a double x, correctly rounded to 100 bits, and ln t for a 100-bit t, rounded
// to 100 bits and then to a double, in 128-bit fixed point.
//
// Exponential. With n = round(x 4096 / ln 2) (|n| < 2^33), n = 4096 k + 64 j1 + j2
// (0 <= j1, j2 < 64) and r = x - n ln2 / 4096,
//   e^x = 2^k * 2^(j1/64) * 2^(j2/4096) * e^r,   |r| <= (ln2 / 4096) (1/2 + 2^-20) < 2^-13.5
// (n comes from a double product off by less than 2^-20 from x 4096 / ln 2). x is exact
// with 126 fractional bits and ln2/4096 is rounded to 160 fractional bits, so r is known to
// 1.25 2^-126 < 2^-125.6, which moves e^r by under 2.6 units of the final significand.
// e^r = 1 + r q1, q1 = 1 + r q2, q2 = 1/2 + r q3, q3 = 1/6 + r q4 and
// q4 = 1/24 + r (1/120 + r (1/720 + r / 5040)): the Taylor series to r^7, whose remainder
// is below r^8 / 8! < 2^-123.3. The error of each q reaches e^r multiplied by r to the
// power of its index, so each is held only as precisely as that needs:
//   q4 .. q7 with 68 fractional bits in 64-bit words: three truncations and the rounded
//     coefficients, eps4 < 2^-67.4, reaching e^r as r^4 eps4 < 2^-121.4;
//   q3 with 128 fractional bits from |r| 2^77 (r known to 2^-77) times q4:
//     eps3 < 2^-77 / 24 + r eps4 < 2^-80.2, reaching e^r as r^3 eps3 < 2^-120.7;
//   q2, q1 and e^r from products that drop the low-by-low word (under 3 units each, at
//     128, 128, 127 and 127 fractional bits): r^2 eps2 < 2^-120.7 (with eps3 carried), the
//     rest below 2^-125.
// In units of the final 128-bit significand m (2^-127 of a value in [1, 2)): r 3, series
// and remainder under 2^7.6 = 200, e^r's last step 8, the tables (2^(j1/64) with 126,
// 2^(j2/4096) with 127 fractional bits, rounded) 2, and their two products at 2^-125 and
// 2^-124, dropping the low-by-low word: 12 + 24. So m is within ExpErrorUnits = 256 units of
// e^x scaled. The 100-bit rounding is accepted only when the 28 discarded bits of m lie
// more than ExpMargin = 512 units from the halfway point, so it is the rounding of the
// exact value (about one x in 2^18 is left to MPFR); e^x is never exactly halfway (it is
// transcendental for rational x != 0).
//
// Logarithm. With t = m 2^E, 1/2 <= m < 1 a 100-bit significand, and c = C / 2^19 a
// 20-bit approximation of 1/m taken from the top 8 bits of m,
//   ln t = E ln2 - ln c + ln(1 + r),   r = m c - 1 exactly, |r| < 2^-7.9.
// ln(1 + r) is a degree-14 series in Horner form with 126 fractional bits; ln c comes from
// a table and ln 2 has 128 fractional bits; the sum has 96 fractional bits and an absolute
// error below LogErrorUnits = 8 units of 2^-96 (ln 2 times |E| <= 2^30: 2^-98; three
// truncations to 96 bits: 3 2^-96; series: 2^-120). The wanted double is RN53(RN100(ln t)).
// Where no halfway point between doubles lies within LogMarginUnits = 128 units plus half a
// 100-bit place of the approximation, both roundings of every value in reach agree, so the
// double nearest to the approximation is the answer; otherwise MPFR answers. ln t is never
// exactly halfway (it is transcendental for rational t != 1).
#include "eval/extended_math.h"

#include <gmp.h>
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace quorvane {
namespace {

constexpr int FineBits = 6;  // j2: 2^(j2 / 4096)
constexpr int FineSize = 1 << FineBits;
constexpr int CoarseSize = 64;  // j1: 2^(j1 / 64)

constexpr int LogTableBits = 7;  // index: the 7 bits of m after its leading one
constexpr int LogTableSize = 1 << LogTableBits;
constexpr int LogTerms = 14;  // series terms r^1 .. r^14

using detail::Below;
using detail::Half;
using detail::Top;

struct Tables {
  u128 coarse[CoarseSize];  // 2^(j1/64) * 2^126, rounded
  u128 fine[FineSize];      // 2^(j2/4096) * 2^127, rounded
  u64 ln2_4096[3];          // ln2 / 4096 * 2^160, rounded; little-endian limbs
  u128 c2, c3;              // 1/2, 1/6 * 2^128, rounded
  u64 c4, c5, c6, c7;       // 1/24 .. 1/5040 * 2^68, rounded

  u64 recip[LogTableSize];      // C_j = round(2^19 / (1/2 + (j + 1/2) / 256))
  u128 ln_recip[LogTableSize];  // ln(C_j / 2^19) * 2^126, rounded
  u128 inv[LogTerms + 1];       // 2^126 / k, rounded
  u128 ln2;                     // ln 2 * 2^128, rounded down

  Tables() {
    // Built once with plain mpfr_t/mpz_t: nothing between their init and clear can throw.
    mpfr_t t, v;
    mpz_t z;
    mpfr_init2(t, 320);
    mpfr_init2(v, 320);
    mpz_init(z);
    // v * 2^shift as an integer, rounded as asked (the scaling itself is exact).
    auto scaled = [&](mpfr_srcptr value, int shift, mpfr_rnd_t rounding = MPFR_RNDN) {
      mpfr_mul_2si(t, value, shift, MPFR_RNDN);
      mpfr_get_z(z, t, rounding);
    };
    auto to_u128 = [&](mpfr_srcptr value, int shift, mpfr_rnd_t rounding = MPFR_RNDN) {
      scaled(value, shift, rounding);
      return U128(mpz_getlimbn(z, 1), mpz_getlimbn(z, 0));
    };
    auto pow2 = [&](int j, int bits) {  // v = 2^(j / 2^bits)
      mpfr_set_ui(v, static_cast<unsigned long>(j), MPFR_RNDN);
      mpfr_div_2ui(v, v, static_cast<unsigned long>(bits), MPFR_RNDN);
      mpfr_exp2(v, v, MPFR_RNDN);
    };
    for (int j = 0; j < CoarseSize; ++j) {
      pow2(j, 6);
      coarse[j] = to_u128(v, 126);
    }
    for (int j = 0; j < FineSize; ++j) {
      pow2(j, 12);
      fine[j] = to_u128(v, 127);
    }
    mpfr_const_log2(v, MPFR_RNDN);
    scaled(v, 160 - 12);
    for (int i = 0; i < 3; ++i) ln2_4096[i] = mpz_getlimbn(z, i);
    ln2 = to_u128(v, 128, MPFR_RNDZ);
    auto reciprocal = [&](unsigned long k) {  // v = 1 / k
      mpfr_set_ui(v, 1, MPFR_RNDN);
      mpfr_div_ui(v, v, k, MPFR_RNDN);
    };
    reciprocal(2), c2 = to_u128(v, 128);
    reciprocal(6), c3 = to_u128(v, 128);
    reciprocal(24), c4 = static_cast<u64>(to_u128(v, 68));
    reciprocal(120), c5 = static_cast<u64>(to_u128(v, 68));
    reciprocal(720), c6 = static_cast<u64>(to_u128(v, 68));
    reciprocal(5040), c7 = static_cast<u64>(to_u128(v, 68));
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
      reciprocal(static_cast<unsigned long>(k));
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

// a + b or a - b: the signs of the series alternate with r's. As arithmetic on a mask, not
// a branch: the sign of r is as good as random.
inline u128 Step(u128 a, u128 b, bool subtract) {
  const u128 mask = 0 - static_cast<u128>(subtract);
  return a + ((b ^ mask) - mask);
}

}  // namespace

namespace detail {

namespace {

// The approximation of e^x for L arguments at once, each step taken for every lane before
// the next: the lanes' multiplications are independent, so the processor overlaps them.
template <int L>
void ApproximateExps(const double* x, ExpApproximation* out) {
  const Tables& tab = GetTables();
  u128 R[L];
  bool r_negative[L];
  std::int64_t n[L];
  for (int l = 0; l < L; ++l) {
    std::uint64_t bits;
    std::memcpy(&bits, &x[l], sizeof bits);
    const bool x_negative = (bits >> 63) != 0;

    // n = round(x 4096 / ln 2) by adding and taking away 1.5 * 2^52 (|x 4096 / ln 2| < 2^33);
    // the factor is 4096 / ln 2 rounded to a double.
    constexpr double Shifter = 0x1.8p52;
    const double rounded = (x[l] * 5909.278887481194 + Shifter) - Shifter;
    n[l] = static_cast<std::int64_t>(rounded);
    const u64 n_abs = static_cast<u64>(n[l] < 0 ? -n[l] : n[l]);

    // d = |x| - |n| ln2/4096 scaled by 2^126, in 128-bit words modulo 2^128: |d| 2^126 <
    // 2^112.5, so the wrapped-around high bits do not matter. |x| 2^126 is exact
    // (|x| = mant 2^(field - 1075) with field - 949 between 34 and 94 for the accepted
    // range); |n| ln2/4096 2^126 = |n| L / 2^34 with L = ln2/4096 2^160 rounded, three
    // limbs: within 2^33 2^-1 / 2^34 + 1 (the floor) < 1.25 units.
    const u64 mant = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const u128 X = static_cast<u128>(mant) << (static_cast<int>((bits >> 52) & 0x7ff) - 949);
    const u128 t0 = static_cast<u128>(n_abs) * tab.ln2_4096[0];
    const u128 t1 = static_cast<u128>(n_abs) * tab.ln2_4096[1];
    const u64 t2 = n_abs * tab.ln2_4096[2];  // below 2^53
    const u128 D = X - ((t0 >> 34) + (t1 << 30) + (static_cast<u128>(t2) << 94));
    // n has x's sign (or is 0): r = sign(x) d. |r| 2^141, known to within 2^15.3 units.
    const bool d_negative = (D >> 127) != 0;
    R[l] = ((D ^ (0 - static_cast<u128>(d_negative))) + static_cast<u128>(d_negative)) << 15;
    r_negative[l] = x_negative != d_negative;
  }

  // q7 .. q4 with 68 fractional bits: q = c + r q' is c + (|r| 2^77)(q' 2^68) / 2^77.
  u64 q[L];
  for (int l = 0; l < L; ++l) q[l] = tab.c7;
  for (const u64 c : {tab.c6, tab.c5, tab.c4}) {
    for (int l = 0; l < L; ++l) {
      q[l] = static_cast<u64>(Step(c, (static_cast<u128>(static_cast<u64>(R[l] >> 64)) * q[l]) >> 77, r_negative[l]));
    }
  }
  u128 p[L];
  for (int l = 0; l < L; ++l) {  // q3 with 128 fractional bits
    p[l] = Step(tab.c3, (static_cast<u128>(static_cast<u64>(R[l] >> 64)) * q[l]) >> 17, r_negative[l]);
  }
  for (int l = 0; l < L; ++l) p[l] = Step(tab.c2, MulHighApprox(R[l], p[l]) >> 13, r_negative[l]);  // q2
  for (int l = 0; l < L; ++l) p[l] = Step(Top, MulHighApprox(R[l], p[l]) >> 14, r_negative[l]);     // q1
  for (int l = 0; l < L; ++l) p[l] = Step(Top, MulHighApprox(R[l], p[l]) >> 13, r_negative[l]);     // e^r

  // n = 4096 k + 64 j1 + j2.
  for (int l = 0; l < L; ++l) {
    const int j = static_cast<int>(n[l] & 4095);
    const std::int64_t k = (n[l] - j) / 4096;
    const u128 table = MulHighApprox(tab.coarse[j >> FineBits], tab.fine[j & (FineSize - 1)]);  // 125 bits
    const u128 e = MulHighApprox(table, p[l]);  // e^x / 2^k with 124 fractional bits, in [0.99, 2.03)
    const int lead = LeadingZeros(e);
    out[l] = {e << lead, k + 4 - lead};
  }
}

bool InFastRange(double x) {
  const double ax = std::fabs(x);
  return ax >= 0x1p-40 && ax <= 0x1p20;  // NaN fails too
}

// The 100-bit rounding of an approximation, when its error bound proves it.
bool RoundIfProvable(const ExpApproximation& e, XFloat* y) {
  const u128 rest = e.m & Below;
  const u128 distance = rest > Half ? rest - Half : Half - rest;
  if (distance <= ExpMargin) return false;  // too close to halfway to decide here
  std::int64_t exponent = e.exponent;
  // No tie is possible here (distance > 0), so this rounds to nearest.
  const u128 sig = detail::Round100(e.m, false, exponent);
  *y = {sig, exponent, XFloat::Kind::Regular, false};
  return true;
}

}  // namespace

ExpApproximation ApproximateExp(double x) {
  ExpApproximation e;
  ApproximateExps<1>(&x, &e);
  return e;
}

__int128 ApproximateLog(const XFloat& t) {
  const Tables& tab = GetTables();
  // t = m 2^E with m = sig / 2^100, 2^99 <= sig < 2^100.
  const u128 sig = t.sig >> 28;
  const std::int64_t E = t.exp;

  // r = m c - 1 = (sig C - 2^119) / 2^119 exactly; |r| < 2^-7.9, held with 128 fractional
  // bits as a magnitude and a sign.
  const int j = static_cast<int>(sig >> 92) & (LogTableSize - 1);
  const u128 product = sig * tab.recip[j];  // < 2^121
  constexpr u128 One119 = static_cast<u128>(1) << 119;
  const bool r_negative = product < One119;
  const u128 r = (r_negative ? One119 - product : product - One119) << 9;

  // ln(1 + r) = r (1 - r (1/2 - r (1/3 - ...))): p = 1/k - r p from k = 14 down to 1.
  u128 p = tab.inv[LogTerms];
  for (int k = LogTerms - 1; k >= 1; --k) p = Step(tab.inv[k], MulHigh(r, p), !r_negative);
  const u128 log1p_r = MulHigh(r, p);  // |ln(1 + r)|, 126 fractional bits

  // E ln 2 with 96 fractional bits: |E| < 2^31, so |E| ln2 2^128 / 2^32 < 2^127.
  const u128 e_abs = static_cast<u128>(E < 0 ? -E : E);
  const u128 e_ln2 = ((e_abs * static_cast<u64>(tab.ln2 >> 64)) << 32) + ((e_abs * static_cast<u64>(tab.ln2)) >> 32);

  __int128 y = E < 0 ? -static_cast<__int128>(e_ln2) : static_cast<__int128>(e_ln2);
  y -= static_cast<__int128>(tab.ln_recip[j] >> 30);
  y += r_negative ? -static_cast<__int128>(log1p_r >> 30) : static_cast<__int128>(log1p_r >> 30);
  return y;
}

}  // namespace detail

bool ExpIfProvable(double x, XFloat* y) {
  return detail::InFastRange(x) && detail::RoundIfProvable(detail::ApproximateExp(x), y);
}

XFloat Exp(double x) {
  XFloat y;
  if (ExpIfProvable(x, &y)) return y;
  MpfrResult e;
  mpfr_set_d(e, x, MPFR_RNDN);  // exact at 100 bits
  mpfr_exp(e, e, MPFR_RNDN);
  return e.Value();
}

void ExpMany(const double* x, XFloat* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    using detail::InFastRange;
    if (InFastRange(x[i]) && InFastRange(x[i + 1]) && InFastRange(x[i + 2]) && InFastRange(x[i + 3])) {
      detail::ExpApproximation e[4];
      detail::ApproximateExps<4>(x + i, e);
      for (int l = 0; l < 4; ++l) {
        if (!detail::RoundIfProvable(e[l], &out[i + l])) out[i + l] = Exp(x[i + l]);
      }
    } else {
      for (int l = 0; l < 4; ++l) out[i + l] = Exp(x[i + l]);
    }
  }
  for (; i < n; ++i) out[i] = Exp(x[i]);
}

bool LogToDoubleIfProvable(const XFloat& t, double* out) {
  if (t.kind != XFloat::Kind::Regular || t.negative) return false;
  const __int128 y = detail::ApproximateLog(t);

  // Round |y| (96 fractional bits) to 53 bits, if no halfway point is within reach.
  const bool negative = y < 0;
  const u128 a = negative ? static_cast<u128>(-y) : static_cast<u128>(y);
  const int bits = a == 0 ? 0 : 128 - LeadingZeros(a);
  if (bits < 80) return false;  // |ln t| below about 2^-16: too little to go on
  const int shift = bits - 53;
  const u128 rest = a & ((static_cast<u128>(1) << shift) - 1);
  const u128 half = static_cast<u128>(1) << (shift - 1);
  // The error bound with room to spare, plus half a 100-bit place of ln t.
  const u128 reach = detail::LogMarginUnits + (a >> 99);
  const u128 distance = rest > half ? rest - half : half - rest;
  if (distance <= reach) return false;
  const u64 mantissa = static_cast<u64>(a >> shift) + (rest > half ? 1 : 0);  // <= 2^53
  const double magnitude = std::ldexp(static_cast<double>(mantissa), shift - 96);
  *out = negative ? -magnitude : magnitude;
  return true;
}

double LogToDouble(const XFloat& t) {
  double result;
  if (LogToDoubleIfProvable(t, &result)) return result;
  MpfrResult y;
  mpfr_log(y, MpfrView(t), MPFR_RNDN);
  return mpfr_get_d(y, MPFR_RNDN);
}

}  // namespace quorvane
