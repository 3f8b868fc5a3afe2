// Helpers shared by the host-free tests: bit comparison, distances in ulps, and catching
// the core's errors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/error.h"

namespace quorvane::testing {

inline constexpr double Inf = std::numeric_limits<double>::infinity();
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline std::uint64_t Bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline std::string Show(double x) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// The one rule for "the same double" in these tests: equal bits (so +0 and -0 differ),
// except that every NaN matches every NaN, as no result promises a NaN payload.
inline ::testing::AssertionResult SameBits(double got, double want) {
  if ((std::isnan(got) && std::isnan(want)) || Bits(got) == Bits(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << Show(got) << ", want " << Show(want);
}

// Distance between two finite doubles counted in representable steps (0 when equal,
// +0 and -0 equal).
inline std::int64_t UlpDistance(double a, double b) {
  auto key = [](double x) {
    std::int64_t i;
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

#define EXPECT_SAME_BITS(got, want) EXPECT_TRUE(::quorvane::testing::SameBits((got), (want)))
#define EXPECT_WITHIN_ULPS(got, want, ulps)                                      \
  EXPECT_LE(::quorvane::testing::UlpDistance((got), (want)), (ulps))            \
      << "got " << ::quorvane::testing::Show(got) << ", want " << ::quorvane::testing::Show(want)

// What a quorvane::Error carried.
struct Raised {
  std::string message, id, diagnostic;
};

inline std::optional<Raised> Catch(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return Raised{e.what(), e.id(), e.diagnostic()};
  }
  return std::nullopt;
}

inline const char* const EigenMessage = "LAPACK: Error while calling dsyevd in EigValVec\n";
inline const char* const TooFewUnitsMessage = "The value of NumUnitsPerGroup must be at least 1 in QUORVANE";
inline const char* const TooManyUnitsMessage = "The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE";
inline const char* const BesselOverflowMessage = "Overflow in BesselKN";
inline const char* const BesselDomainMessage = "Domain error in BesselKN";

}  // namespace quorvane::testing
