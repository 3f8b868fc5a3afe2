// The fixed-point exponential and logarithm must give exactly MPFR's correctly rounded
// results (e^x at 100 bits; ln t at 100 bits, then to a double) whenever they answer, and
// must decline what they cannot prove.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "eval/extended_math.h"
#include "eval/wide_int.h"
#include "eval/xfloat.h"
#include "eval/xnum.h"
#include "tests/mpfr_support.h"

namespace quorvane {
namespace {

// mpfr_exp of x at 100 bits.
XFloat MpfrExp(double x) {
  XNum y;
  mpfr_set_d(y.get(), x, MPFR_RNDN);
  mpfr_exp(y.get(), y.get(), MPFR_RNDN);
  return XFloat::FromMpfr(y.get());
}

using testing::SameXFloat;

TEST(FastExp, MatchesMpfrExpBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  long accepted = 0;
  auto check = [&](double x) {
    const XFloat exact = MpfrExp(x);
    XFloat fast;
    if (ExpIfProvable(x, &fast)) {
      ++accepted;
      ASSERT_TRUE(SameXFloat(fast, exact)) << std::hexfloat << x;
    }
    ASSERT_TRUE(SameXFloat(Exp(x), exact)) << std::hexfloat << x;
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
  EXPECT_TRUE(SameXFloat(y, unchanged));
  EXPECT_EQ(Exp(std::nan("")).kind, XFloat::Kind::NaN);
  EXPECT_TRUE(SameXFloat(Exp(-std::numeric_limits<double>::infinity()), XFloat::Zero()));
  EXPECT_EQ(Exp(1e10).kind, XFloat::Kind::Inf);  // beyond the extended exponent range
  EXPECT_TRUE(SameXFloat(Exp(-1e10), XFloat::Zero()));  // below it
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


// ---------------------------------------------------------------------------------------
// Hard cases, found by tests/tools/find_hard_cases.cpp (build/tests/quorvane_find_hard_cases):
// inputs whose exact result lies within the fast paths' margins of a halfway point. The
// test checks that for itself with MPFR at 320 or 400 bits before it relies on it. Most
// are cases where rounding the fixed-point approximation without its margin gives the
// wrong number, so each test fails if a margin is taken away or narrowed below the error.

TEST(FastExp, HardCasesAreLeftToMpfr) {
  const struct {
    double x;
    double distance;  // of e^x from the halfway point, in units (as the tool printed it)
  } cases[] = {
      {0x1.4cd5de96bcdc3p-33, 278},
      {-0x1.a25526e66223fp-7, 64.3},
      {-0x1.38589712846dfp-29, 96.7},
      {-0x1.5107558b31df6p-19, 151},
      {0x1.b8b2e332fa78fp-38, 339},
      {-0x1.ff4b84306a5c3p-40, 182},
      {-0x1.26d5188979ab4p+6, 5.87},
      {0x1.0e3e5d755d181p+0, 2.07},
      {-0x1.b145ed546c777p+18, 27.3},
      {-0x1.8a30d4cc61fd4p+7, 15.7},
      {-0x1.0484459632343p-20, 12.1},
      {0x1.384b6dda7b299p+18, 10.2},
      {-0x1.6cdbfc177ecf5p+8, 27.4},
      {-0x1.665944c56c502p-29, 13.4},
      {0x1.de3ee2a6cac0dp+16, 14.9},
      {-0x1.5f2e5ebc8c208p-34, 11},
      {0x1.d43dd23d802b8p-16, 4.01},
      {0x1.9cc1b4ff2cc86p+4, 36.6},
      {-0x1.a96a0f7af317ep-23, 11.1},
      {-0x1.faf594002d9b5p-9, 11},
      {-0x1.7c7f270dc0d98p+10, 0.513},
      {-0x1.cd51ab32035dp+2, 12.4},
      {-0x1.4d5fbd0f5aac1p+3, 17.3},
      {-0x1.3e6218514bc4fp-1, 9.91},
  };
  int naive_wrong = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << c.x);
    const double distance = testing::ExpDistanceToHalfway(c.x);
    ASSERT_LT(distance, static_cast<double>(detail::ExpMargin)) << "not a hard case";
    EXPECT_NEAR(distance, c.distance, 0.01 * c.distance + 0.01);
    XFloat fast;
    EXPECT_FALSE(ExpIfProvable(c.x, &fast));
    const XFloat exact = MpfrExp(c.x);
    EXPECT_TRUE(SameXFloat(Exp(c.x), exact));
    // Rounded without the margin, the approximation would give the wrong number here.
    const detail::ExpApproximation e = detail::ApproximateExp(c.x);
    std::int64_t exponent = e.exponent;
    const XFloat naive{detail::Round100(e.m, false, exponent), exponent, XFloat::Kind::Regular, false};
    naive_wrong += !SameXFloat(naive, exact);
  }
  // Most of the cases are ones the margin is there for: without it, the test fails.
  EXPECT_GE(naive_wrong, 10);
}

TEST(FastLog, HardCasesAreLeftToMpfr) {
  // t = RN100(e^(M + delta)) for M halfway between two doubles: RN100(ln t) is M itself, so
  // MPFR's two roundings give M's even neighbour while ln t rounded once to a double gives
  // the odd one. The first kind (1 <= |ln t| < 8) lies within the approximation's error of
  // M; the second has |ln t| near 2^29, a quarter of a 100-bit place (2^24 units of 2^-96)
  // from M.
  const struct {
    std::uint64_t high, low;  // the 100-bit significand's two words
    std::int64_t exp;
  } cases[] = {
      {0x9921ab1542603aaau, 0x9a804a0190000000u, 8},  // ln t a hair from M
      {0xee12fc21c504433du, 0x4623a91410000000u, 928201222},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0x9a72a18b98f24e7eu, 0x17db7b01b0000000u, -948784244},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0xcd36fc114b9bfde8u, 0x50906f58b0000000u, -5},  // ln t a hair from M
      {0x95cac354d5992cf6u, 0x8727067010000000u, 919552220},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0xc5eeb5cf33dad4e4u, 0x5f613d9050000000u, 913849590},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0x83096645a8632c32u, 0x0a4ed3f1e0000000u, -1011797601},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0x985b26c3170d1a41u, 0xaf80ecd5e0000000u, 3},  // ln t a hair from M
      {0x9d7dd976b64178b6u, 0x5ce2135ca0000000u, 7},  // ln t a hair from M
      {0x8a87d8848a00450fu, 0x5d70d8c980000000u, 887638880},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0xcd725c0ab081aa28u, 0x01c2fafbc0000000u, 3},  // ln t a hair from M
      {0xe2349e51d0eb7df1u, 0x5482ca05c0000000u, -828596504},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0xc8829803e300cbe9u, 0x991b981a60000000u, -887794897},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0x8b03f89a41d33226u, 0xce670c81a0000000u, 867080233},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0x91cf643fb0478dccu, 0x56c713fd50000000u, 854135264},  // |ln t| near 2^29, a quarter of a 100-bit place from M
      {0xa22a806fa1bf3bbau, 0x52c60fd610000000u, 3},  // ln t a hair from M
  };
  for (const auto& c : cases) {
    const XFloat t{U128(c.high, c.low), c.exp, XFloat::Kind::Regular, false};
    SCOPED_TRACE(::testing::Message() << "exp " << c.exp);
    XNum log100;
    mpfr_t exact;
    mpfr_init2(exact, 400);
    mpfr_log(exact, MpfrView(t), MPFR_RNDN);
    mpfr_set(log100.get(), exact, MPFR_RNDN);
    const double twice = mpfr_get_d(log100.get(), MPFR_RNDN);  // the module's promise
    const double once = mpfr_get_d(exact, MPFR_RNDN);
    mpfr_clear(exact);
    ASSERT_NE(twice, once) << "RN100(ln t) is not a tie between doubles";
    double fast = 0.0;
    EXPECT_FALSE(LogToDoubleIfProvable(t, &fast));
    EXPECT_TRUE(SameDouble(LogToDouble(t), twice));
  }
}

}  // namespace
}  // namespace quorvane
