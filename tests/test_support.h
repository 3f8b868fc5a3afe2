// Helpers shared by the host-free GoogleTest suites: bit comparison with messages, distances
// in ulps, and catching the core's errors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/error.h"
#include "tests/host_support.h"

namespace quorvane::testkit {

// BitsAgree (host_support.h) with the two values in the failure message.
inline ::testing::AssertionResult SameBits(double got, double want) {
  if (BitsAgree(got, want)) return ::testing::AssertionSuccess();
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

#define EXPECT_SAME_BITS(got, want) EXPECT_TRUE(::quorvane::testkit::SameBits((got), (want)))
#define EXPECT_WITHIN_ULPS(got, want, ulps)                                      \
  EXPECT_LE(::quorvane::testkit::UlpDistance((got), (want)), (ulps))            \
      << "got " << ::quorvane::testkit::Show(got) << ", want " << ::quorvane::testkit::Show(want)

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

}  // namespace quorvane::testkit
