// The fixed-point exponential and logarithm must give exactly MPFR's correctly rounded
// results (e^x at 100 bits; ln t at 100 bits, then to a double) whenever they answer, and
// must decline what they cannot prove.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "eval/extended_math.h"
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

// mpfr_log at 100 bits, then mpfr_get_d: the two roundings the evaluator promises.
double MpfrLogToDouble(mpfr_srcptr t) {
  XNum y;
  mpfr_log(y.get(), t, MPFR_RNDN);
  return mpfr_get_d(y.get(), MPFR_RNDN);
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FastLog, MatchesMpfrLogBitForBit) {
  XNum t, scratch;
  gmp_randstate_t state;
  gmp_randinit_default(state);
  gmp_randseed_ui(state, 11);
  std::mt19937_64 rng(13);
  long accepted = 0;
  auto check = [&](mpfr_srcptr value) {
    const double want = MpfrLogToDouble(value);
    double got = 0.0;
    if (LogToDoubleIfProvable(value, &got)) {
      ++accepted;
      ASSERT_TRUE(SameDouble(got, want)) << mpfr_get_d(value, MPFR_RNDN);
    }
    ASSERT_TRUE(SameDouble(LogToDouble(value, scratch.get()), want));
  };
  for (int i = 0; i < 200000; ++i) {
    mpfr_urandomb(t.get(), state);  // 100 random bits in [0, 1)
    if (mpfr_zero_p(t.get())) continue;
    // Exponents near 0 (ln t near 0 and small), moderate ones, and the whole range of
    // the extended numbers, where E ln 2 dominates.
    const long range = i % 3 == 0 ? 3 : (i % 3 == 1 ? 3000 : (1L << 30) - 2);
    const long e = static_cast<long>(rng() % static_cast<unsigned long>(2 * range + 1)) - range;
    mpfr_mul_2si(t.get(), t.get(), e, MPFR_RNDN);
    check(t.get());
  }
  // Next to 1 (ln t within 2^-16 of 0 is left to MPFR), and the extremes of the range.
  for (double x : {1.0, 0.5, 2.0, 1.0 + 0x1p-20, 1.0 - 0x1p-20, 1.0 + 0x1p-10, 0.9999, 1e-300, 1e300}) {
    mpfr_set_d(t.get(), x, MPFR_RNDN);
    check(t.get());
  }
  mpfr_set_ui_2exp(t.get(), 1, mpfr_get_emin(), MPFR_RNDN);
  check(t.get());
  mpfr_set_ui_2exp(t.get(), 1, mpfr_get_emax() - 1, MPFR_RNDN);
  check(t.get());
  gmp_randclear(state);
  EXPECT_GT(accepted, 190000);  // the fast path is what is being tested
}

TEST(FastLog, LeavesNonPositiveAndSpecialValuesToMpfr) {
  XNum t, scratch;
  double out = 42.0;
  mpfr_set_zero(t.get(), 1);
  EXPECT_FALSE(LogToDoubleIfProvable(t.get(), &out));
  EXPECT_EQ(LogToDouble(t.get(), scratch.get()), -std::numeric_limits<double>::infinity());
  mpfr_set_d(t.get(), -3.0, MPFR_RNDN);
  EXPECT_FALSE(LogToDoubleIfProvable(t.get(), &out));
  EXPECT_TRUE(std::isnan(LogToDouble(t.get(), scratch.get())));
  mpfr_set_inf(t.get(), 1);
  EXPECT_FALSE(LogToDoubleIfProvable(t.get(), &out));
  EXPECT_EQ(LogToDouble(t.get(), scratch.get()), std::numeric_limits<double>::infinity());
  mpfr_set_nan(t.get());
  EXPECT_FALSE(LogToDoubleIfProvable(t.get(), &out));
  EXPECT_TRUE(std::isnan(LogToDouble(t.get(), scratch.get())));
  mpfr_set_ui(t.get(), 1, MPFR_RNDN);
  EXPECT_FALSE(LogToDoubleIfProvable(t.get(), &out));  // ln 1 = 0: nothing to round
  EXPECT_EQ(out, 42.0);
}

}  // namespace
}  // namespace quorvane
