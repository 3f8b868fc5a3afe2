// Products of 64- and 128-bit unsigned integers for the fixed-point and 100-bit arithmetic,
// and WideInt, the signed integer that holds the exponent of e^x for every double x.
#pragma once

#include <cstdint>

namespace quorvane {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

inline constexpr u128 U128(u64 hi, u64 lo) { return (static_cast<u128>(hi) << 64) | lo; }

// The full 256-bit product a * b as (hi, lo).
inline void Mul128(u128 a, u128 b, u128& hi, u128& lo) {
  const u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
  const u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
  const u128 p00 = static_cast<u128>(a0) * b0;
  const u128 p01 = static_cast<u128>(a0) * b1;
  const u128 p10 = static_cast<u128>(a1) * b0;
  const u128 p11 = static_cast<u128>(a1) * b1;
  const u128 middle = (p00 >> 64) + static_cast<u64>(p01) + static_cast<u64>(p10);
  lo = (middle << 64) | static_cast<u64>(p00);
  hi = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
}

// The high 128 bits of the 256-bit product a * b.
inline u128 MulHigh(u128 a, u128 b) {
  u128 hi, lo;
  Mul128(a, b, hi, lo);
  return hi;
}

// The high 128 bits of a * b without the low-by-low partial product and the carries out
// of the low words: below the exact high part by less than 3.
inline u128 MulHighApprox(u128 a, u128 b) {
  const u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
  const u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
  return static_cast<u128>(a1) * b1 + ((static_cast<u128>(a1) * b0) >> 64) + ((static_cast<u128>(a0) * b1) >> 64);
}

// Leading zero bits of a nonzero 128-bit number.
inline int LeadingZeros(u128 x) {
  const u64 hi = static_cast<u64>(x >> 64);
  return hi != 0 ? __builtin_clzll(hi) : 64 + __builtin_clzll(static_cast<u64>(x));
}

// A signed integer of WideLimbs 64-bit limbs in two's complement, least significant limb
// first: wide enough for round(x 4096 / ln 2) for every double x (below 2^1037), for the
// exponents of the mixing's totals built from them (below 2^1026) and for such an
// exponent times ln 2 with 126 fractional bits (below 2^1152).
inline constexpr int WideLimbs = 19;

struct WideInt {
  u64 limb[WideLimbs] = {};

  static WideInt From(std::int64_t v) {
    WideInt w;
    const u64 fill = v < 0 ? ~u64{0} : 0;
    w.limb[0] = static_cast<u64>(v);
    for (int i = 1; i < WideLimbs; ++i) w.limb[i] = fill;
    return w;
  }
  bool Negative() const { return (limb[WideLimbs - 1] >> 63) != 0; }
  // True, with *v set, when the value fits in an int64.
  bool ToInt64(std::int64_t* v) const {
    const u64 fill = (limb[0] >> 63) != 0 ? ~u64{0} : 0;
    for (int i = 1; i < WideLimbs; ++i) {
      if (limb[i] != fill) return false;
    }
    *v = static_cast<std::int64_t>(limb[0]);
    return true;
  }
};

inline WideInt operator+(const WideInt& a, const WideInt& b) {
  WideInt s;
  u64 carry = 0;
  for (int i = 0; i < WideLimbs; ++i) {
    const u128 t = static_cast<u128>(a.limb[i]) + b.limb[i] + carry;
    s.limb[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  return s;
}

inline WideInt operator-(const WideInt& a) {
  WideInt n;
  u64 carry = 1;
  for (int i = 0; i < WideLimbs; ++i) {
    const u128 t = static_cast<u128>(~a.limb[i]) + carry;
    n.limb[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  return n;
}

inline WideInt operator-(const WideInt& a, const WideInt& b) { return a + (-b); }
inline bool operator==(const WideInt& a, const WideInt& b) {
  for (int i = 0; i < WideLimbs; ++i) {
    if (a.limb[i] != b.limb[i]) return false;
  }
  return true;
}

// The magnitude of a, limbs least significant first.
inline WideInt Magnitude(const WideInt& a) { return a.Negative() ? -a : a; }

// Number of significant bits of a nonnegative a (0 for 0).
inline int BitLength(const WideInt& a) {
  for (int i = WideLimbs - 1; i >= 0; --i) {
    if (a.limb[i] != 0) return 64 * i + 64 - __builtin_clzll(a.limb[i]);
  }
  return 0;
}

}  // namespace quorvane
