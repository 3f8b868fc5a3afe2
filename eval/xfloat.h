// XFloat: the 100-bit binary floating-point number of the mixing.
//
// Every operation returns exactly what MPFR returns for numbers of precision 100 rounded
// to nearest (ties to even) with an unbounded exponent range: MPFR's semantics without
// overflow or underflow (no subnormals), signs of zero, infinities and NaN included. The
// exponent is a 64-bit integer; operands' exponents must lie within +-XFloatExponentLimit,
// which keeps every exponent an operation forms inside 64 bits. All of it is integer
// arithmetic and nothing allocates; MPFR is used only to show an XFloat as an MPFR number
// (MpfrView) and to read one back (MpfrResult, FromMpfr).
//
// A regular XFloat is (-1)^negative * sig * 2^(exp - 128) with 2^127 <= sig < 2^128 and
// the low SignificandSlack bits of sig zero: the value 0.1b2...b100 * 2^exp in MPFR's
// convention, and sig in memory is exactly MPFR's two-limb significand of a 100-bit number.
#pragma once

#include <mpfr.h>

#include <cstdint>
#include <cstring>

#include "eval/wide_int.h"

namespace quorvane {

// The precision of the mixing, in bits: the one place it is written.
inline constexpr int ExtendedPrecision = 100;

// Operands' exponents lie within +-XFloatExponentLimit; a sum, product or quotient of two
// such numbers then has an exponent within +-(2 XFloatExponentLimit + 2), inside 64 bits.
inline constexpr std::int64_t XFloatExponentLimit = std::int64_t{1} << 61;

struct XFloat {
  enum class Kind : std::uint8_t { Zero, Regular, Inf, NaN };

  u128 sig = 0;
  std::int64_t exp = 0;
  Kind kind = Kind::NaN;  // a default XFloat is NaN, as a fresh MPFR number is
  bool negative = false;

  static XFloat MakeZero(bool negative = false) { return {0, 0, Kind::Zero, negative}; }
  // x exactly (a double has at most 53 significant bits).
  static XFloat FromDouble(double x);
  // The value of an MPFR number of precision 100.
  static XFloat FromMpfr(mpfr_srcptr x);
};

// An MPFR number (precision 100) that reads an XFloat's storage in place: valid while
// the XFloat lives and is not changed, and while its exponent lies in MPFR's current
// exponent range. A temporary view may be passed to MPFR's functions, but not to those of
// its macros that copy the pointer into a local (mpfr_set, for one): the temporary ends
// before the macro reads through the pointer.
class MpfrView {
 public:
  explicit MpfrView(const XFloat& x);
  operator mpfr_srcptr() const { return view_; }

 private:
  mpfr_t view_;
};

// An MPFR number of precision 100 over an XFloat's storage, for the result of an MPFR
// function: it starts as NaN, and Value() reads back what MPFR wrote.
class MpfrResult {
 public:
  MpfrResult();
  MpfrResult(const MpfrResult&) = delete;
  MpfrResult& operator=(const MpfrResult&) = delete;
  operator mpfr_ptr() { return view_; }
  XFloat Value() const { return XFloat::FromMpfr(view_); }

 private:
  XFloat storage_;
  mpfr_t view_;
};

// Each correctly rounded to 100 bits, to nearest, exactly as mpfr_mul, mpfr_add and
// mpfr_div at precision 100 with an unbounded exponent range.
inline XFloat Mul(const XFloat& a, const XFloat& b);
inline XFloat Add(const XFloat& a, const XFloat& b);
XFloat Div(const XFloat& a, const XFloat& b);

// The double nearest to x (ties to even, subnormals included; beyond the largest double,
// infinity; below half the smallest subnormal, zero), as mpfr_get_d to nearest.
double ToDouble(const XFloat& x);

// Division of many numbers by one divisor: the reciprocal is formed once.
// Divide(a) == Div(a, divisor) for every a.
class Divisor {
 public:
  explicit Divisor(const XFloat& divisor);
  XFloat Divide(const XFloat& a) const;
  // ToDouble(Divide(a)), without forming the XFloat in between.
  inline double DivideToDouble(const XFloat& a) const;

 private:
  double DivideToDoubleSlowly(const XFloat& a) const;
  // The 100-bit quotient of regular a and the regular divisor: sig and exp.
  void Quotient(const XFloat& a, u128& sig, std::int64_t& exp) const;

  XFloat divisor_;
  u128 reciprocal_ = 0;  // below 2^255 / divisor.sig by less than 38 (for a regular
                         // divisor that is not a power of two)
  bool power_of_two_ = false;
};

namespace detail {

// The 128-bit significand holds the 100 bits and SignificandSlack zero bits under them.
inline constexpr int SignificandSlack = 128 - ExtendedPrecision;
inline constexpr u128 Top = static_cast<u128>(1) << 127;
inline constexpr u128 Ulp = static_cast<u128>(1) << SignificandSlack;  // the last of the 100 places
inline constexpr u128 Below = Ulp - 1;                                  // the bits under it
inline constexpr u128 Half = Ulp >> 1;

// The approximate quotient of two 100-bit significands, scaled to 128 bits, lies below
// the exact one by less than this (Divisor's constructor and Quotient give the bound);
// twice this when the quotient is shifted one place up.
inline constexpr u128 QuotientSlack = 42;

// The exponents (in XFloat's convention, value in [2^(exp-1), 2^exp)) of the normal doubles.
inline constexpr std::int64_t MinNormalExponent = -1021;  // 2^-1022 = DBL_MIN
inline constexpr std::int64_t MaxDoubleExponent = 1024;   // below 2^1024

// The double nearest to sig 2^(exp - 128) (ties to even) for 2^127 <= sig < 2^128 and
// exp >= MinNormalExponent, where it is a normal double (or infinity, beyond the largest).
inline double NormalToDouble(u128 sig, std::int64_t exp, bool negative) {
  constexpr int Dropped = 128 - 53;  // the bits of sig under a double's 53
  std::uint64_t m = static_cast<std::uint64_t>(sig >> Dropped);
  const u128 rest = sig & ((static_cast<u128>(1) << Dropped) - 1);
  const u128 half = static_cast<u128>(1) << (Dropped - 1);
  m += (rest > half) | ((rest == half) & ((m & 1) != 0));
  // The value is 1.f 2^(exp - 1); m = 2^53 is a round-up to the next power of two.
  const std::int64_t field = exp + 1022 + static_cast<std::int64_t>(m >> 53);
  std::uint64_t bits = field > 2046 ? std::uint64_t{0x7ff} << 52
                                    : (static_cast<std::uint64_t>(field) << 52) | (m & ((std::uint64_t{1} << 52) - 1));
  if (negative) bits |= std::uint64_t{1} << 63;
  double result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// Rounds a 128-bit significand (top bit set) to 100 bits, to nearest with ties to even;
// `more` says whether nonzero bits follow the 128. A carry out of the top moves exp.
inline u128 Round100(u128 sig, bool more, std::int64_t& exp) {
  const u128 dropped = sig & Below;
  sig -= dropped;
  // Whether to round up, as arithmetic rather than branches: the dropped bits are as good
  // as random, and a mispredicted branch costs more than the whole rounding.
  const bool up = (dropped > Half) | ((dropped == Half) & (more | ((sig & Ulp) != 0)));
  sig += up ? Ulp : 0;
  if (sig == 0) {  // all 100 bits were 1 and rounded up
    sig = Top;
    ++exp;
  }
  return sig;
}

// What Mul's and Add's inline paths leave: zeros, infinities and NaN, and for Add opposite
// signs and exponents 128 or more apart.
XFloat MulSpecial(const XFloat& a, const XFloat& b);
XFloat AddGeneral(const XFloat& a, const XFloat& b);

}  // namespace detail

inline XFloat Mul(const XFloat& a, const XFloat& b) {
  if (a.kind != XFloat::Kind::Regular || b.kind != XFloat::Kind::Regular) return detail::MulSpecial(a, b);
  // The 256-bit product (hi, lo). A significand with a zero low word (every weight, as it
  // comes from a double) needs two word products instead of four.
  u128 hi, lo;
  const bool b_short = static_cast<u64>(b.sig) == 0;
  if (b_short || static_cast<u64>(a.sig) == 0) {
    const u128 full = b_short ? a.sig : b.sig;
    const u64 word = static_cast<u64>((b_short ? b.sig : a.sig) >> 64);
    const u128 low = static_cast<u128>(static_cast<u64>(full)) * word;
    hi = static_cast<u128>(static_cast<u64>(full >> 64)) * word + (low >> 64);
    lo = static_cast<u128>(static_cast<u64>(low)) << 64;
  } else {
    Mul128(a.sig, b.sig, hi, lo);
  }
  // 2^254 <= a.sig b.sig < 2^256: one place to normalise, or none (as arithmetic: which
  // one is as good as random).
  const unsigned shift = static_cast<unsigned>(1 - (hi >> 127));
  hi = (hi << shift) | ((lo >> 127) & shift);
  lo <<= shift;
  std::int64_t exp = a.exp + b.exp - shift;
  const u128 sig = detail::Round100(hi, lo != 0, exp);
  return {sig, exp, XFloat::Kind::Regular, a.negative != b.negative};
}

// The common sums of the mixing: two regular numbers of the same sign (aligned in a 256-bit
// window without loss when their exponents are less than 128 apart; the smaller dropped
// when they are more than 128 apart, as it lies below 2^-29 of the larger's last place),
// and a total that starts from +0.
inline XFloat Add(const XFloat& a, const XFloat& b) {
  if (a.kind == XFloat::Kind::Regular && b.kind == XFloat::Kind::Regular && a.negative == b.negative) {
    const bool swap = a.exp < b.exp;
    const XFloat& x = swap ? b : a;  // the larger exponent
    const XFloat& y = swap ? a : b;
    const std::int64_t d = x.exp - y.exp;
    if (d > 128) return x;
    if (d < 128) {
      u128 lo = (y.sig << 1) << (127 - d);  // 0 for d = 0: y.sig's low bits are zero
      u128 hi = x.sig + (y.sig >> d);
      std::int64_t exp = x.exp;
      if (hi < x.sig) {  // carry: the sum is 2^128 + hi; lo's last bit is 0
        lo = (lo >> 1) | (hi << 127);
        hi = (hi >> 1) | detail::Top;
        ++exp;
      }
      const u128 sig = detail::Round100(hi, lo != 0, exp);
      return {sig, exp, XFloat::Kind::Regular, x.negative};
    }
  } else if (a.kind == XFloat::Kind::Zero && b.kind == XFloat::Kind::Regular) {
    return b;  // exact: b has 100 bits
  }
  return detail::AddGeneral(a, b);
}

// The common quotient of the mixing: regular numbers, a divisor that is not a power of two,
// no halfway point within reach of the approximate quotient, and a normal double result.
// Everything else goes the long way (DivideToDoubleSlowly), with the same result.
inline double Divisor::DivideToDouble(const XFloat& a) const {
  using namespace detail;
  if (a.kind == XFloat::Kind::Regular && divisor_.kind == XFloat::Kind::Regular && !power_of_two_) {
    // As in Quotient: the quotient scaled to 128 bits lies in [Qn, Qn + slack).
    const u128 A = a.sig;
    const unsigned below_one = A < divisor_.sig ? 1 : 0;  // A / B < 1: one place up
    const u128 Qn = MulHighApprox(A, reciprocal_) << below_one;
    const u128 dropped = Qn & Below;
    std::int64_t exp = a.exp - divisor_.exp + 1 - below_one;
    // Binades whose doubles are surely normal and finite, one to spare at each end (the
    // slow path gives the same double there: NormalToDouble also takes exp =
    // MinNormalExponent, and rounds past the largest double to infinity).
    if ((dropped + (QuotientSlack << below_one) < Half || dropped > Half) && exp > MinNormalExponent &&
        exp < MaxDoubleExponent) {
      const u128 sig = Round100(Qn, false, exp);  // no tie: dropped != Half
      return NormalToDouble(sig, exp, a.negative != divisor_.negative);
    }
  }
  return DivideToDoubleSlowly(a);
}

}  // namespace quorvane
