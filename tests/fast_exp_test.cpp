// The fixed-point exponential must give exactly MPFR's correctly rounded e^x at 100 bits
// whenever it answers, and must decline what it cannot prove.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "eval/fast_exp.h"
#include "eval/xnum.h"

namespace quorvane {
namespace {

TEST(FastExp, MatchesMpfrExpBitForBit) {
  XNum fast, exact;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  long accepted = 0;
  auto check = [&](double x) {
    mpfr_set_d(exact.get(), x, MPFR_RNDN);
    mpfr_exp(exact.get(), exact.get(), MPFR_RNDN);
    if (ExpRoundedIfProvable(fast.get(), x)) {
      ++accepted;
      ASSERT_TRUE(mpfr_equal_p(fast.get(), exact.get())) << std::hexfloat << x;
    }
    ExpExtended(fast.get(), x);
    ASSERT_TRUE(mpfr_equal_p(fast.get(), exact.get())) << std::hexfloat << x;
  };
  // Every binade of the accepted range and beyond it, both signs, and the values the
  // evaluator meets most: integers, the outside-support -500, log-densities near -1000.
  for (int i = 0; i < 200000; ++i) {
    const double x = unit(rng) * std::ldexp(1.0, static_cast<int>(rng() % 66) - 43);
    check(x);
    check(std::nearbyint(x));
  }
  for (double x : {-500.0, -1000.0, -745.5, 709.9, 0x1p-40, -0x1p-40, 0x1p20, -0x1p20,
                   std::nextafter(0x1p-40, 0.0), std::nextafter(0x1p20, 1e300), 1e-300, -7e8}) {
    check(x);
  }
  // Exactly the multiples of ln2/256 put r at 0: the table entries alone.
  for (int n = -3000; n <= 3000; n += 7) check(n * 0.0027076061740622863);
  EXPECT_GT(accepted, 200000);  // the fast path is what is being tested
}

TEST(FastExp, DeclinesWhatItDoesNotCover) {
  XNum y;
  mpfr_set_d(y.get(), 42.0, MPFR_RNDN);
  for (double x : {0.0, -0.0, 1e-13 * 1e-10, 2e6, -2e6, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(ExpRoundedIfProvable(y.get(), x)) << x;
  }
  EXPECT_EQ(mpfr_get_d(y.get(), MPFR_RNDN), 42.0);  // left unchanged
  ExpExtended(y.get(), std::nan(""));
  EXPECT_TRUE(mpfr_nan_p(y.get()));
  ExpExtended(y.get(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(mpfr_zero_p(y.get()));
  ExpExtended(y.get(), 1e10);  // beyond the extended exponent range
  EXPECT_TRUE(mpfr_inf_p(y.get()));
}

}  // namespace
}  // namespace quorvane
