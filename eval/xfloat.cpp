#include "eval/xfloat.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace quorvane {
namespace {

using Kind = XFloat::Kind;

using detail::Below;
using detail::Half;
using detail::Round100;
using detail::Top;
using detail::Ulp;

bool IsRegular(const XFloat& x) { return x.kind == Kind::Regular; }
bool IsZero(const XFloat& x) { return x.kind == Kind::Zero; }
bool IsInf(const XFloat& x) { return x.kind == Kind::Inf; }
bool IsNaN(const XFloat& x) { return x.kind == Kind::NaN; }

XFloat NaN() { return {0, 0, Kind::NaN, false}; }
XFloat Infinity(bool negative) { return {0, 0, Kind::Inf, negative}; }

int KindCode(const XFloat& x) {
  int code = MPFR_NAN_KIND;
  switch (x.kind) {
    case Kind::Zero: code = MPFR_ZERO_KIND; break;
    case Kind::Regular: code = MPFR_REGULAR_KIND; break;
    case Kind::Inf: code = MPFR_INF_KIND; break;
    case Kind::NaN: code = MPFR_NAN_KIND; break;
  }
  return x.negative ? -code : code;
}

// The double nearest to the regular value sig 2^(exp - 128) (ties to even).
double RegularToDouble(u128 sig, std::int64_t exp, bool negative) {
  // sig 2^(exp - 128) lies in [2^(exp - 1), 2^exp).
  if (exp >= detail::MinNormalExponent) return detail::NormalToDouble(sig, exp, negative);
  // A subnormal double or zero: units of 2^-1074.
  std::uint64_t m;
  u128 dropped, half;
  if (exp < -1074) {  // below a quarter of the smallest subnormal (and never a shift overflow)
    m = 0, dropped = 0, half = 1;
  } else {
    const std::int64_t shift = -946 - exp;  // 75 .. 128
    if (shift == 128) {
      m = 0, dropped = sig, half = Top;
    } else {
      m = static_cast<std::uint64_t>(sig >> shift);
      dropped = sig & ((static_cast<u128>(1) << shift) - 1);
      half = static_cast<u128>(1) << (shift - 1);
    }
  }
  m += (dropped > half) | ((dropped == half) & ((m & 1) != 0));  // to nearest, ties to even
  std::uint64_t bits = m;  // m = 2^52 is the smallest normal double, as it should be
  if (negative) bits |= std::uint64_t{1} << 63;
  double result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// |x| >= |y| for regular x and y.
bool NotSmaller(const XFloat& x, const XFloat& y) { return x.exp > y.exp || (x.exp == y.exp && x.sig >= y.sig); }

XFloat AddRegular(const XFloat& a, const XFloat& b) {
  const bool swap = !NotSmaller(a, b);
  const XFloat& x = swap ? b : a;  // the larger magnitude
  const XFloat& y = swap ? a : b;
  const std::int64_t d = x.exp - y.exp;
  // Beyond 128 places y is below 2^-29 of x's last place (and of half the spacing under a
  // power of two): x +- y rounds to x.
  if (d > 128) return x;
  // y aligned under x in a 256-bit window with x.sig in the high half: exact, as d <= 128.
  const u128 yhi = d == 0 ? y.sig : (d == 128 ? 0 : y.sig >> d);
  const u128 ylo = d == 0 ? 0 : (d == 128 ? y.sig : y.sig << (128 - d));
  std::int64_t exp = x.exp;
  u128 hi, lo;
  if (x.negative == y.negative) {
    lo = ylo;
    hi = x.sig + yhi;
    if (hi < x.sig) {  // carry: the sum is 2^128 + hi; lo's last bit is 0 (d <= 128)
      lo = (lo >> 1) | (hi << 127);
      hi = (hi >> 1) | Top;
      ++exp;
    }
  } else {
    lo = 0 - ylo;
    hi = x.sig - yhi - (ylo != 0 ? 1 : 0);
    if (hi == 0 && lo == 0) return XFloat::MakeZero(false);  // x - x is +0 to nearest
    const int shift = hi != 0 ? LeadingZeros(hi) : 128 + LeadingZeros(lo);
    if (shift >= 128) {
      hi = lo << (shift - 128);
      lo = 0;
    } else if (shift > 0) {
      hi = (hi << shift) | (lo >> (128 - shift));
      lo <<= shift;
    }
    exp -= shift;
  }
  const u128 sig = Round100(hi, lo != 0, exp);
  return {sig, exp, Kind::Regular, x.negative};
}

}  // namespace

XFloat XFloat::FromDouble(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int field = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (field == 0x7ff) return {0, 0, mant != 0 ? Kind::NaN : Kind::Inf, negative};
  if (field == 0 && mant == 0) return MakeZero(negative);
  std::int64_t exp;
  if (field == 0) {  // subnormal: normalise the significand
    const int shift = __builtin_clzll(mant) - 11;
    mant <<= shift;
    exp = 1 - shift - 1022;
  } else {
    mant |= std::uint64_t{1} << 52;
    exp = field - 1022;
  }
  return {static_cast<u128>(mant) << 75, exp, Kind::Regular, negative};
}

XFloat XFloat::FromMpfr(mpfr_srcptr x) {
  XFloat out;
  out.negative = mpfr_signbit(x) != 0;
  if (mpfr_nan_p(x)) {
    out.kind = Kind::NaN;
  } else if (mpfr_inf_p(x)) {
    out.kind = Kind::Inf;
  } else if (mpfr_zero_p(x)) {
    out.kind = Kind::Zero;
  } else {
    const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(x));
    out.kind = Kind::Regular;
    out.sig = U128(limbs[1], limbs[0]);
    out.exp = mpfr_get_exp(x);
  }
  return out;
}

MpfrResult::MpfrResult() { mpfr_custom_init_set(view_, MPFR_NAN_KIND, 0, ExtendedPrecision, &storage_.sig); }

MpfrView::MpfrView(const XFloat& x) {
  static_assert(sizeof(mp_limb_t) == 8, "a 100-bit significand is two 64-bit limbs, low limb first");
  mpfr_custom_init_set(view_, KindCode(x), x.kind == Kind::Regular ? x.exp : 0, ExtendedPrecision,
                       const_cast<u128*>(&x.sig));
}

// IEEE 754's rules, as MPFR follows them: NaN from NaN and from 0 * Inf; otherwise the sign
// is the exclusive or of the operands' signs.
XFloat detail::MulSpecial(const XFloat& a, const XFloat& b) {
  const bool negative = a.negative != b.negative;
  if (IsNaN(a) || IsNaN(b)) return NaN();
  if (IsInf(a) || IsInf(b)) return IsZero(a) || IsZero(b) ? NaN() : Infinity(negative);
  if (IsZero(a) || IsZero(b)) return XFloat::MakeZero(negative);
  return Mul(a, b);
}

// Regular operands of any signs, and the special values: NaN from NaN and from the sum of
// opposite infinities; a zero sum of zeros is -0 only when both are -0 (to nearest).
XFloat detail::AddGeneral(const XFloat& a, const XFloat& b) {
  if (IsRegular(a) && IsRegular(b)) return AddRegular(a, b);
  if (IsNaN(a) || IsNaN(b)) return NaN();
  if (IsInf(a) || IsInf(b)) {
    if (IsInf(a) && IsInf(b) && a.negative != b.negative) return NaN();
    return IsInf(a) ? a : b;
  }
  if (IsZero(a) && IsZero(b)) return XFloat::MakeZero(a.negative && b.negative);
  return IsZero(a) ? b : a;
}

XFloat Div(const XFloat& a, const XFloat& b) { return Divisor(b).Divide(a); }

Divisor::Divisor(const XFloat& divisor) : divisor_(divisor) {
  if (!IsRegular(divisor)) return;
  const u128 B = divisor.sig;
  if (B == Top) {
    power_of_two_ = true;
    return;
  }
  // y = 2^255 / B lies in (2^127, 2^128). With B1 the high limb of B (2^63 <= B1 < 2^64),
  // x0 = 2^64 floor((2^127 - 1) / (B1 + 1)) is below y: y - x0 < 2^191 / (B1 (B1 + 1)) +
  // 2^64 (1 + 2^-63) < 3 2^64, a relative error e0 < 3 2^-63. One Newton step,
  // x1 = x0 + x0 E / 2^255 with E = 2^255 - B x0 = 2^255 e0 < 2^194, gives y (1 - e0^2):
  // below y by less than 2^128 9 2^-126 = 36. The truncations below lose less than
  // 1 + 2^-61 in all: y - 38 < reciprocal_ <= y.
  const u128 B1 = B >> 64;
  const u128 x0 = (((Top - 1) / (B1 + 1)) << 64);
  u128 p_hi, p_lo;
  Mul128(B, x0, p_hi, p_lo);  // B x0 < 2^255
  const u128 e_lo = 0 - p_lo;
  const u128 e_hi = Top - p_hi - (p_lo != 0 ? 1 : 0);  // E < 2^194
  const u128 e_scaled = (e_hi << 62) | (e_lo >> 66);   // E / 2^66 < 2^128
  reciprocal_ = x0 + (MulHigh(x0, e_scaled) >> 61);    // x0 E / 2^255
}

void Divisor::Quotient(const XFloat& a, u128& sig, std::int64_t& exp) const {
  const XFloat& b = divisor_;
  const u128 A = a.sig;
  const u128 B = b.sig;
  exp = a.exp - b.exp + 1;  // for A >= B: the quotient A / B lies in [1, 2)
  if (power_of_two_ || A == B) {
    sig = power_of_two_ ? A : Top;  // exact
    return;
  }
  // q = A 2^127 / B, the quotient scaled to 128 bits, lies in [Q, Q + QuotientSlack), 42:
  // A reciprocal_ / 2^128 > q - 38 A / 2^128 > q - 38, its high word computed without the
  // low-by-low product is under it by less than 3, and the floor loses under one more.
  const u128 Q = MulHighApprox(A, reciprocal_);
  // For A < B, q lies in (2^126 + 2^26, 2^127): one place more (as arithmetic: which is as
  // good as random).
  const unsigned below_one = A < B ? 1 : 0;
  const u128 Qn = Q << below_one;  // approximates A 2^scale / B
  const u128 slack = detail::QuotientSlack << below_one;
  const int scale = 127 + static_cast<int>(below_one);
  exp -= below_one;
  const u128 dropped = Qn & Below;
  if (dropped + slack < Half || dropped > Half) {
    sig = Round100(Qn, false, exp);  // no halfway point within reach
    return;
  }
  // The only halfway point within reach is M = trunc + Half: compare A 2^scale with M B
  // exactly. (A quotient of two 100-bit numbers is never exactly halfway, but the tie is
  // settled as a tie all the same.)
  const u128 trunc = Qn - dropped;
  const u128 M = trunc + Half;
  u128 mb_hi, mb_lo;
  Mul128(M, B, mb_hi, mb_lo);
  const u128 a_hi = scale == 128 ? A : A >> 1;
  const u128 a_lo = scale == 128 ? 0 : A << 127;
  const bool above = a_hi > mb_hi || (a_hi == mb_hi && a_lo > mb_lo);
  const bool tie = a_hi == mb_hi && a_lo == mb_lo;
  sig = trunc;
  if (above || (tie && (trunc & Ulp) != 0)) {
    sig += Ulp;
    if (sig == 0) {
      sig = Top;
      ++exp;
    }
  }
}

// IEEE 754's rules, as MPFR follows them: NaN from NaN, 0 / 0 and Inf / Inf; a nonzero
// number over 0 is an infinity, over an infinity a zero; the sign is the exclusive or.
XFloat Divisor::Divide(const XFloat& a) const {
  const XFloat& b = divisor_;
  const bool negative = a.negative != b.negative;
  if (IsRegular(a) && IsRegular(b)) {
    u128 sig;
    std::int64_t exp;
    Quotient(a, sig, exp);
    return {sig, exp, Kind::Regular, negative};
  }
  if (IsNaN(a) || IsNaN(b)) return NaN();
  if (IsInf(a)) return IsInf(b) ? NaN() : Infinity(negative);
  if (IsZero(a)) return IsZero(b) ? NaN() : XFloat::MakeZero(negative);
  return IsZero(b) ? Infinity(negative) : XFloat::MakeZero(negative);  // regular a, b 0 or Inf
}

double Divisor::DivideToDoubleSlowly(const XFloat& a) const {
  if (IsRegular(a) && IsRegular(divisor_)) {
    u128 sig;
    std::int64_t exp;
    Quotient(a, sig, exp);
    return RegularToDouble(sig, exp, a.negative != divisor_.negative);
  }
  return ToDouble(Divide(a));
}

double ToDouble(const XFloat& x) {
  switch (x.kind) {
    case Kind::Regular: return RegularToDouble(x.sig, x.exp, x.negative);
    case Kind::Zero: return x.negative ? -0.0 : 0.0;
    case Kind::Inf: return x.negative ? -HUGE_VAL : HUGE_VAL;
    case Kind::NaN: break;
  }
  return mpfr_get_d(MpfrView(x), MPFR_RNDN);  // MPFR's own NaN
}

}  // namespace quorvane
