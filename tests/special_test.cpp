// Tests of the special functions: LogGammaEx / LogGamma (AS 245) and BesselKN.
//
// Origins of the expected values:
//   "stated"  a value this module documents for its algorithms (reproduced bit for bit
//             by the algorithm as written, so compared bit for bit);
//   "exact"   a closed form, evaluated with mpmath at 50 digits and rounded to double;
//   "mpmath"  mpmath 1.3.0 at 50 digits (mpmath.loggamma, mpmath.besselk), rounded to
//             double, compared with a relative tolerance justified next to each test;
//   "replica" the documented algorithm re-implemented literally in Python floats (IEEE
//             doubles; math.log is the same C library), printed by
//             tests/tools/derive_special_values.py and compared bit for bit.
// No expected value was taken from running the functions under test. The accuracy figures
// quoted below are those of the sweeps tests/tools/sweep_log_gamma.py and
// tests/tools/sweep_bessel_kn.py.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "special/bessel_kn.h"
#include "common/error.h"
#include "tests/test_support.h"
#include "special/log_gamma.h"

namespace quorvane {
namespace {

using testkit::Inf;
using testkit::NaN;
constexpr double Dmax = 1.7976931348623157e308;

using testkit::SameBits;

::testing::AssertionResult RelativelyNear(double actual, double expected, double tolerance) {
  const double error = std::fabs(actual - expected) / std::fabs(expected);
  if (error <= tolerance) return ::testing::AssertionSuccess();
  char text[128];
  std::snprintf(text, sizeof text, "%.17g, expected %.17g: relative error %.3g > %.3g", actual,
                expected, error, tolerance);
  return ::testing::AssertionFailure() << text;
}

// The message BesselKN refuses with, "" when it returns a value.
std::string RefusalOf(std::int32_t n, double x) {
  try {
    BesselKN(n, x);
  } catch (const Error& e) {
    EXPECT_EQ(e.id(), "") << "fixed messages carry no id";
    EXPECT_EQ(e.diagnostic(), "");
    return e.what();
  }
  return "";
}

const std::string Overflow = testkit::BesselOverflowMessage;
const std::string Domain = testkit::BesselDomainMessage;

// ---------------------------------------------------------------------------------------
// LogGammaEx / LogGamma

// Values fixed by the algorithm, and every fault. The fault slot starts at a value that
// no call writes, so each row also shows that the code is written on every call. The two
// fault conditions (x >= 1e30, x <= 0) are disjoint, so the order in which they are
// tested cannot show in any result.
TEST(LogGamma, FixedValuesAndFaultCodes) {
  struct Case {
    double x;
    double value;
    std::int32_t fault;
    const char* origin;
  };
  const Case cases[] = {
      {1.0, 0.0, 0, "stated: multiplier (1 - 0.5) - 0.5 is zero, +0.0"},
      {2.0, 0.0, 0, "stated: multiplier (2 - 1) - 1 is zero, +0.0"},
      {1e-20, 46.051701859880914, 0, "stated, exact -ln(1e-20): 1 + x rounds to 1"},
      {9.999999999999999e29, 6.807755278982136e31, 0, "stated: largest x with a value"},
      {1e30, 0.0, 2, "stated: upper limit itself"},
      {1e300, 0.0, 2, "stated"},
      {Inf, 0.0, 2, "stated: x >= 1e30"},
      {0.0, 0.0, 1, "stated"},
      {-0.0, 0.0, 1, "stated: -0.0 <= 0"},
      {-2.5, 0.0, 1, "stated: negative x"},
      {-Inf, 0.0, 1, "stated: negative x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    std::int32_t fault = -7;
    EXPECT_TRUE(SameBits(LogGammaEx(c.x, fault), c.value)) << "x = " << c.x;
    EXPECT_EQ(fault, c.fault) << "x = " << c.x;
    EXPECT_TRUE(SameBits(LogGamma(c.x), c.value)) << "x = " << c.x;
  }
}

// The approximations' own values, stated to 14 significant digits (so within half a unit
// of the 14th digit). The exact ln Gamma differs from the 10th digit on (0.5723649429247,
// 0.6931471805599), so these also show that no library log-gamma is used.
TEST(LogGamma, ApproximationValuesDifferFromExactLnGamma) {
  EXPECT_NEAR(LogGamma(0.5), 0.57236494261717, 5e-15);
  EXPECT_NEAR(LogGamma(3.0), 0.69314718067182, 5e-15);
}

// Each interval includes its left end. Expected: the formula of the interval that begins
// at b, evaluated exactly (mpmath, 50 digits, from the AS 245 coefficients); the formula of
// the interval ending at b gives a value that differs by the "gap" column, far more than
// the 1e-14 relative rounding allowance, so the test tells the two apart.
TEST(LogGamma, EachIntervalIncludesItsLeftEnd) {
  struct Case {
    double x;
    double right;
    double gap;  // left formula minus right formula at x
  };
  const Case cases[] = {
      {0.5, 0.57236494261716907, 2.426e-10},   // [0.5, 1.5) vs (0, 0.5)
      {1.5, -0.12078223765633672, -4.38e-11},  // [1.5, 4) vs [0.5, 1.5)
      {4.0, 1.7917594675495251, 1.368e-9},     // [4, 12) vs [1.5, 4)
      {12.0, 17.502307845873886, 1.644e-8},    // Stirling vs [4, 12)
  };
  for (const Case& c : cases) {
    const double tolerance = 1e-14 * std::fmax(1.0, std::fabs(c.right));
    ASSERT_LT(100 * tolerance, std::fabs(c.gap));
    EXPECT_NEAR(LogGamma(c.x), c.right, tolerance) << "x = " << c.x;
  }
}

// The Stirling correction (about 1/(12x)) is still added at x = 510000 and left out at the
// next double. Expected drop (mpmath): lnGamma(510000) minus the uncorrected series
// (y - 0.5) ln y - y + ln sqrt(2 pi) at y = nextafter(510000): 1.6263371812503280e-7, that
// is 1/(12 x) less the rise of lnGamma over one ulp. Each value is about 6.2e6 and carries
// a rounding error of a few ulps (9.3e-10 each), hence the 4e-9 allowance; a correction
// present on both sides, or on neither, would give a drop of about -7.6e-10.
TEST(LogGamma, CorrectionCutOffAt510000) {
  const double above = std::nextafter(510000.0, Inf);
  EXPECT_NEAR(LogGamma(510000.0) - LogGamma(above), 1.6263371812503280e-7, 4e-9);
}

// Stirling's series from 12 up, bit for bit (replica): x (ln x - 1) - 0.5 ln x + ln sqrt(2 pi)
// plus the rational correction up to 510000 and without it above, each step rounded as
// written. Accuracy tests cannot see a change of the last bits here (the series is good to
// rounding), so this table pins every operation, on both sides of the cut-off and far out.
TEST(LogGamma, StirlingBranchBits) {
  struct Case {
    double x;
    double value;
  };
  const Case cases[] = {
      {12.0, 17.50230784587389},
      {12.5, 18.73434751193645},
      {40.0, 106.63176026064345},
      {1000.0, 5905.220423209181},
      {123456.789, 1323902.0187950633},
      {509999.99999999994, 6192499.010252952},  // the double below 510000: corrected
      {510000.0, 6192499.010252953},            // the cut-off itself: still corrected
      {510000.00000000006, 6192499.0102527905},  // the double above: no correction
      {510001.0, 6192512.152418795},
      {1000000.0, 12815504.569147527},
      {1e10, 220258509288.81058},
      {1e15, 3.3538776394910668e+16},
      {9007199254740994.0, 3.218884834580231e+17},  // 2^53 + 2
      {1e29, 6.577496769682731e+30},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameBits(LogGamma(c.x), c.value)) << "x = " << c.x;
  }
}

// Accuracy against lnGamma (mpmath). AS 245 is a rational approximation accurate to about
// 1e-10 relative below 12 (measured peak 9.4e-10, near x = 4.1): tolerance 2e-9. From 12 to
// 510000 Stirling's series with the correction is accurate to rounding (measured peak
// 4.0e-16): tolerance 2e-15. Above 510000 the dropped correction 1/(12x) is at most 2.6e-14
// of the value: tolerance 3e-14.
TEST(LogGamma, AccuracyAgainstMpmath) {
  struct Case {
    double x;
    double lngamma;
  };
  const Case cases[] = {
      {1e-10, 23.025850929882736}, {1e-3, 6.907178885383853}, {0.2, 1.5240638224307845},
      {0.45, 0.6770871054774646}, {0.75, 0.20328095143129538}, {1.25, -0.09827183642181316},
      {1.7, -0.09580769740706588}, {2.5, 0.2846828704729192}, {3.75, 1.486815578593417},
      {5, 3.1780538303479458}, {8, 8.525161361065415}, {11.5, 16.292000476567242},
      {12.5, 18.734347511936445}, {40, 106.63176026064346}, {1000, 5905.220423209181},
      {250000, 2857298.753541864}, {600000, 7382805.227115175}, {1e12, 26631021115915.652},
      {1e20, 4.505170185988091e+21}, {5e29, 3.3692202804630715e+31},
  };
  for (const Case& c : cases) {
    const double tolerance = c.x < 12 ? 2e-9 : c.x <= 510000 ? 2e-15 : 3e-14;
    EXPECT_TRUE(RelativelyNear(LogGamma(c.x), c.lngamma, tolerance)) << "x = " << c.x;
  }
}

// ---------------------------------------------------------------------------------------
// BesselKN

// Values fixed by the algorithm (stated; each reproduced by the algorithm as written).
TEST(BesselKN, StatedValues) {
  struct Case {
    std::int32_t n;
    double x;
    double value;
    const char* origin;
  };
  const Case cases[] = {
      {0, 1.0, 0.42102443824070834, "n = 0: empty finite sum, P = 1"},
      {1, 1.0, 0.6019072301972346, "n = 1: A = 1/x, P = 2/x"},
      {2, 1.0, 1.6248388986351774, "n = 2: first order with a finite sum"},
      {3, 1.0, 7.101262824737945, "odd order"},
      {-3, 1.0, 7.101262824737945, "negative order: its magnitude"},
      {31, 20.0, 0.5589313295237976, "largest order, expansion"},
      {0, 9.55, 2.8518784778710512e-05, "split point: ascending series"},
      {0, 9.550000000000002, 2.8518784674582265e-05, "next double: expansion, no blending"},
      {0, 1e-300, 690.8914594138721, "tiny x, n = 0: no guard"},
      {1, 1e-300, 9.999999999999999e299, "tiny x, n = 1: 1/x"},
      {2, 1e-100, 2e200, "tiny x, n = 2: 2/x^2, below the refusal threshold"},
      {5, 700.0, 4.7538533896032263e-306, "large x below ln(DBL_MAX)"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameBits(BesselKN(c.n, c.x), c.value))
        << "K_" << c.n << "(" << c.x << "): " << c.origin;
  }
}

// K_-n = K_n: a negative order takes exactly the path of its magnitude.
TEST(BesselKN, NegativeOrderEqualsItsMagnitude) {
  for (std::int32_t n = 1; n <= 31; ++n) {
    for (double x : {1e-3, 1.0, 9.55, 9.6, 50.0}) {
      EXPECT_TRUE(SameBits(BesselKN(-n, x), BesselKN(n, x))) << "n = " << n << ", x = " << x;
    }
  }
}

// The order is tested first, then x <= 0; a valid order with a NaN x gives NaN.
TEST(BesselKN, ArgumentRefusalsInOrder) {
  struct Case {
    std::int32_t n;
    double x;
    const std::string& message;
  };
  const Case cases[] = {
      {32, 1.0, Overflow},
      {-32, 1.0, Overflow},
      {32, 0.0, Overflow},  // order before domain
      {-32, -1.0, Overflow},
      {32, NaN, Overflow},  // order before the NaN rule
      {INT32_MAX, 1.0, Overflow},
      {INT32_MIN, 1.0, Overflow},  // magnitude not representable as int32
      {31, 0.0, Domain},
      {-31, -0.0, Domain},
      {0, -1e-300, Domain},
      {2, -Inf, Domain},
      {31, -NaN, ""},  // NaN fails x <= 0 whatever its sign
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf(c.n, c.x), c.message) << "n = " << c.n << ", x = " << c.x;
  }
}

// A NaN argument returns NaN instead of entering the series loops, which a NaN never
// leaves; it is tested after the two argument refusals.
TEST(BesselKN, NaNArgumentGivesNaN) {
  for (std::int32_t n : {0, 1, 2, 5, 31, -31}) {
    EXPECT_TRUE(std::isnan(BesselKN(n, NaN))) << "n = " << n;
    EXPECT_TRUE(std::isnan(BesselKN(n, -NaN))) << "n = " << n;
  }
}

// Above ln(DBL_MAX) the result is +0.0. ln(DBL_MAX) = 709.78271289338399673... (mpmath);
// its nearest double 709.782712893384 lies 0.21 ulp from it, so any log good to 0.29 ulp
// yields that cut-off. The cut-off itself is still computed: its value is a positive
// subnormal (about 2.6e-310), so only its sign is checked.
TEST(BesselKN, LargeArgumentsGiveZero) {
  const double cutoff = 709.782712893384;
  for (std::int32_t n : {0, 5, 31}) {
    EXPECT_GT(BesselKN(n, cutoff), 0.0) << "n = " << n;
    for (double x : {std::nextafter(cutoff, Inf), 710.0, 1e4, 1e300, Inf}) {
      EXPECT_TRUE(SameBits(BesselKN(n, x), 0.0)) << "n = " << n << ", x = " << x;
    }
  }
}

// Below 1/DBL_MAX, n = 1 overflows to +inf without a message (A = 1/x), while n = 0 stays
// finite: K_0(1e-309) = 711.6147252508185 (mpmath; the series is accurate to rounding for
// tiny x, measured 2e-16 there).
TEST(BesselKN, SubnormalArgumentsForOrdersZeroAndOne) {
  EXPECT_TRUE(SameBits(BesselKN(1, 1e-309), Inf));
  EXPECT_TRUE(SameBits(BesselKN(-1, 1e-309), Inf));
  EXPECT_TRUE(RelativelyNear(BesselKN(0, 1e-309), 711.6147252508185, 1e-15));
  // At the smallest subnormal 0.5 x is 0 and ln(x/2) = -inf: the series turns NaN, and the
  // call must return (NaN) rather than loop forever.
  const double smallest = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(std::isnan(BesselKN(0, smallest)));
  EXPECT_TRUE(std::isnan(BesselKN(1, smallest)));
}

// The overflow guards of the ascending series (n >= 2). Let w = 2/x, P = w^n built by
// repeated products, and S = half the finite sum, about (n-1)!/2 for tiny x. Guard 1
// (|S| > DBL_MAX - |T|) cannot fire for x <= 9.55; guard 2 (DBL_MAX/w < P, before P = P*w)
// fires first at the thresholds of n = 2 and 3, where S <= 1; guard 3 (DBL_MAX/P < |S|)
// fires first at those of every n >= 4; guard 4 (DBL_MAX/|S| < P) tests the same product
// with the other rounding and never fires first: the only doubles P where it would (n = 25
// and 28) are no n-fold product of a double. All four give the same message, so the rows
// pin the boundary of the refusal region, and the guards back each other up (at each of the
// 20000 doubles below every threshold, leaving out guard 2 or guard 3 still refuses).
//
// Each row (last refused double, next double, K_n there as a fraction of DBL_MAX) and every
// statement above is derived by tests/tools/derive_special_values.py: bisection over
// doubles on an IEEE-double replica of the finite sum and its guards, mpmath.besselk for
// the fractions. At the accepted side the series is accurate to rounding (tolerance
// 1e-14). Where K_n itself lies beyond DBL_MAX (fraction > 1) the guards, which compare
// rounded quotients, may let the last sliver through and A = P*S may round up to +inf (it
// does for n = 4): there the result must be at least DBL_MAX-sized, +inf allowed.
TEST(BesselKN, OverflowGuardThresholds) {
  struct Case {
    std::int32_t n;
    double refused;
    double accepted;
    double ratio;  // K_n(accepted) / DBL_MAX, mpmath
    const char* guard;
  };
  const Case cases[] = {
      {2, 1.4916681462400413e-154, 1.4916681462400417e-154, 0.49999999999999983, "guard 2"},
      {3, 3.543709740835686e-103, 3.5437097408356864e-103, 0.9999999999999999, "guard 2"},
      {4, 2.2731674013674543e-77, 2.2731674013674547e-77, 1.0000000000000004, "guard 3"},
      {25, 8.137826010408658e-12, 8.13782601040866e-12, 1.0000000000000002, "guard 3"},
      {28, 1.9164732159768944e-10, 1.9164732159768946e-10, 1.000000000000001, "guard 3"},
      {31, 2.4748185764508147e-09, 2.474818576450815e-09, 0.9999999999999976, "guard 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guard);
    EXPECT_EQ(RefusalOf(c.n, c.refused), Overflow) << "n = " << c.n;
    EXPECT_EQ(RefusalOf(-c.n, c.refused), Overflow) << "n = " << -c.n;
    const double value = BesselKN(c.n, c.accepted);
    if (c.ratio > 1.0) {
      EXPECT_GE(value, (1.0 - 1e-14) * Dmax) << "n = " << c.n;
    } else {
      EXPECT_TRUE(RelativelyNear(value / Dmax, c.ratio, 1e-14)) << "n = " << c.n;
    }
  }
}

// Refusals well inside each guard's region.
TEST(BesselKN, OverflowGuardsFarFromThresholds) {
  struct Case {
    std::int32_t n;
    double x;
    const char* why;
  };
  const Case cases[] = {
      {2, 1e-200, "guard 2: w = 2e200 > DBL_MAX/w"},
      {2, 4.9406564584124654e-324, "guard 2: w = 2/x = inf, DBL_MAX/inf = 0 < P"},
      {31, 1e-300, "guard 2 at i = 1: DBL_MAX/w ~ 9e7 < P = w = 2e300"},
      {8, 0x1p-126, "guard 3: P = 2^1016 exactly, P * 7!/2 ~ 2^1027.3"},
      {31, 1e-9, "guard 3: w^31 ~ 2.1e288 fits, times 30!/2 ~ 1.3e32 does not"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf(c.n, c.x), Overflow) << "n = " << c.n << ", x = " << c.x << ": " << c.why;
  }
}

// Accuracy against K_n(x) (mpmath, 50 digits). Measured peak relative errors over n = 0..31
// and x from 1e-300 to 709 (sweep_bessel_kn.py), which set the tolerances:
//   x <= 2                     3.2e-15 (series, rounding only)       -> 1e-14
//   2 < x <= 9.55, n <= 12     1.1e-8  (cancellation between the two -> 2e-8
//                                       sums as x^2/4 grows)
//   2 < x <= 9.55, n >= 13     7.0e-15                               -> 1e-14
//   9.55 < x <= 15             5.7e-10 (expansion stopped at its     -> 1e-9
//                                       smallest term)
//   x > 15                     7.6e-15                               -> 2e-14
TEST(BesselKN, AccuracyAgainstMpmath) {
  struct Case {
    std::int32_t n;
    double x;
    double k;
  };
  const Case cases[] = {
      {0, 1e-7, 16.234027166616777}, {0, 0.5, 0.9244190712276659}, {0, 2, 0.11389387274953344},
      {0, 5, 0.0036910983340425942}, {0, 9.5, 3.0057884957934336e-05},
      {0, 9.6, 2.705884726371702e-05}, {0, 13, 7.784543861420496e-07},
      {0, 30, 2.1324774964630563e-14}, {0, 150, 7.336371406107646e-67},
      {0, 700, 4.669776431685377e-306},
      {1, 1e-7, 9999999.999999164}, {1, 0.5, 1.656441120003301}, {1, 2, 0.13986588181652243},
      {1, 5, 0.004044613445452165}, {1, 9.5, 3.160203411042674e-05},
      {1, 9.6, 2.8434769221437824e-05}, {1, 13, 8.078588412202347e-07},
      {1, 30, 2.1677320018915495e-14}, {1, 150, 7.36078548876807e-67},
      {1, 700, 4.6731107967079664e-306},
      {2, 1e-7, 199999999999999.53}, {2, 0.5, 7.5501835512408695}, {2, 2, 0.2537597545660559},
      {2, 5, 0.00530894371222346}, {2, 9.5, 3.671094477065576e-05},
      {2, 9.6, 3.2982757518183235e-05}, {2, 13, 9.027403617143934e-07},
      {2, 30, 2.2769929632558262e-14}, {2, 150, 7.434515212624553e-67},
      {2, 700, 4.6831281768188284e-306},
      {9, 1e-7, 1.0321920000000001e+70}, {9, 0.5, 5243719041.993772}, {9, 2, 17810.476299372003},
      {9, 5, 2.512277891281468}, {9, 9.5, 0.00142222089798944}, {9, 9.6, 0.0012361114928777588},
      {9, 13, 1.4339250297806901e-05}, {9, 30, 7.97705859968298e-14},
      {9, 150, 9.601040381708708e-67}, {9, 700, 4.947717127315131e-306},
      {20, 1e-7, 6.377706640314576e+162}, {20, 0.5, 6.665549874417156e+28},
      {20, 2, 5.770856852700241e+16}, {20, 5, 482700052.06214845}, {20, 9.5, 562.447161316025},
      {20, 9.6, 445.5077976338739}, {20, 13, 0.4086574606618242}, {20, 30, 1.2304516475442476e-11},
      {20, 150, 2.7655882928532326e-66}, {20, 700, 6.212742145182641e-306},
      {31, 1e-7, 2.848130895159587e+258}, {31, 0.5, 6.10358592353209e+50},
      {31, 2, 1.282808719272948e+32}, {31, 5, 4.969739303360188e+19}, {31, 9.5, 66465090005.02446},
      {31, 9.6, 47301681892.54837}, {31, 13, 2111672.738725452}, {31, 30, 5.321312532833662e-08},
      {31, 150, 1.7671455604130648e-65}, {31, 700, 9.271438792226866e-306},
  };
  for (const Case& c : cases) {
    double tolerance = 2e-14;
    if (c.x <= 2) {
      tolerance = 1e-14;
    } else if (c.x <= 9.55) {
      tolerance = c.n <= 12 ? 2e-8 : 1e-14;
    } else if (c.x <= 15) {
      tolerance = 1e-9;
    }
    EXPECT_TRUE(RelativelyNear(BesselKN(c.n, c.x), c.k, tolerance))
        << "K_" << c.n << "(" << c.x << ")";
  }
}

// The expansion run four arguments side by side must give each argument the bits of a
// lone call: the lanes stop after different numbers of terms (small and large x, orders
// that stop on convergence and on divergence), and arguments beyond ln(DBL_MAX) give 0.
TEST(BesselKN, FourExpansionsSideBySideGiveTheBitsOfFourCalls) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> near(9.55, 40.0), far(40.0, 720.0);
  for (std::int32_t n = -31; n <= 31; ++n) {
    for (int round = 0; round < 60; ++round) {
      double x[4];
      for (double& v : x) v = (rng() % 3 == 0) ? far(rng) : near(rng);
      if (round == 0) x[1] = std::nextafter(9.55, 10.0), x[3] = Inf;
      for (double v : x) ASSERT_TRUE(BesselKNByExpansion(n, v));
      double together[4];
      BesselKNByExpansion4(n, x, together);
      for (int l = 0; l < 4; ++l) {
        ASSERT_TRUE(SameBits(together[l], BesselKN(n, x[l]))) << "n = " << n << ", x = " << x[l];
      }
    }
  }
  EXPECT_FALSE(BesselKNByExpansion(5, 9.55));   // the ascending series' last argument
  EXPECT_FALSE(BesselKNByExpansion(32, 20.0));  // refused: order above 31
  EXPECT_FALSE(BesselKNByExpansion(2, NaN));
}

}  // namespace
}  // namespace quorvane
