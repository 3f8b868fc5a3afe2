// The fixed-point exponential and logarithm must give exactly MPFR's correctly rounded
// results (e^x at 100 bits; ln t at 100 bits, then to a double) whenever they answer, and
// must decline what they cannot prove.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "eval/extended_math.h"
#include "eval/xfloat.h"
#include "eval/xnum.h"

namespace quorvane {
namespace {

// mpfr_exp of x at 100 bits.
XFloat MpfrExp(double x) {
  XNum y;
  mpfr_set_d(y.get(), x, MPFR_RNDN);
  mpfr_exp(y.get(), y.get(), MPFR_RNDN);
  return XFloat::FromMpfr(y.get());
}

bool Same(const XFloat& a, const XFloat& b) {
  return a.kind == b.kind && a.negative == b.negative && a.exp == b.exp && a.sig == b.sig;
}

TEST(FastExp, MatchesMpfrExpBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  long accepted = 0;
  auto check = [&](double x) {
    const XFloat exact = MpfrExp(x);
    XFloat fast;
    if (ExpIfProvable(x, &fast)) {
      ++accepted;
      ASSERT_TRUE(Same(fast, exact)) << std::hexfloat << x;
    }
    ASSERT_TRUE(Same(Exp(x), exact)) << std::hexfloat << x;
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
  const XFloat unchanged = XFloat::FromDouble(42.0);
  XFloat y = unchanged;
  for (double x : {0.0, -0.0, 1e-13 * 1e-10, 2e6, -2e6, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(ExpIfProvable(x, &y)) << x;
  }
  EXPECT_TRUE(Same(y, unchanged));
  EXPECT_EQ(Exp(std::nan("")).kind, XFloat::Kind::NaN);
  EXPECT_TRUE(Same(Exp(-std::numeric_limits<double>::infinity()), XFloat::Zero()));
  EXPECT_EQ(Exp(1e10).kind, XFloat::Kind::Inf);  // beyond the extended exponent range
  EXPECT_TRUE(Same(Exp(-1e10), XFloat::Zero()));  // below it
}

// mpfr_log at 100 bits, then mpfr_get_d: the two roundings the evaluator promises.
double MpfrLogToDouble(mpfr_srcptr t) {
  XNum y;
  mpfr_log(y.get(), t, MPFR_RNDN);
  return mpfr_get_d(y.get(), MPFR_RNDN);
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FastLog, MatchesMpfrLogBitForBit) {
  XNum t;
  gmp_randstate_t state;
  gmp_randinit_default(state);
  gmp_randseed_ui(state, 11);
  std::mt19937_64 rng(13);
  long accepted = 0;
  auto check = [&](mpfr_srcptr value) {
    const double want = MpfrLogToDouble(value);
    const XFloat t = XFloat::FromMpfr(value);
    double got = 0.0;
    if (LogToDoubleIfProvable(t, &got)) {
      ++accepted;
      ASSERT_TRUE(SameDouble(got, want)) << mpfr_get_d(value, MPFR_RNDN);
    }
    ASSERT_TRUE(SameDouble(LogToDouble(t), want));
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
  const double Inf = std::numeric_limits<double>::infinity();
  const struct {
    XFloat t;
    double want;  // ln t
  } cases[] = {
      {XFloat::Zero(), -Inf},
      {XFloat::Zero(true), -Inf},
      {XFloat::FromDouble(-3.0), std::nan("")},
      {XFloat::FromDouble(Inf), Inf},
      {XFloat{}, std::nan("")},
      {XFloat::FromDouble(1.0), 0.0},  // ln 1 = 0: nothing to round
  };
  for (const auto& c : cases) {
    double out = 42.0;
    EXPECT_FALSE(LogToDoubleIfProvable(c.t, &out));
    EXPECT_EQ(out, 42.0);
    const double got = LogToDouble(c.t);
    EXPECT_TRUE(std::isnan(c.want) ? std::isnan(got) : SameDouble(got, c.want)) << got;
  }
}

}  // namespace
}  // namespace quorvane
