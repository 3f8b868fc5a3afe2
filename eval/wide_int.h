// Products of 64- and 128-bit unsigned integers, for the fixed-point and 100-bit arithmetic.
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

}  // namespace quorvane
