// Tests of the unit catalogue: the NumUnitsPerGroup checks, the decoding of the unit index,
// the log-density of every kind, and the Laplace unit's handling of determinants outside
// the double range.
//
// Where the expected values come from:
// - "bits" tables: tests/tools/derive_unit_catalogue_values.py, a literal re-implementation
//   of the unit formulas, of log-gamma (AS 245) and of BesselKN in Python floats, with the
//   same constants and order of operations. Python floats are IEEE doubles and its math
//   module calls the same C library, so these are the exact results and are compared bit
//   for bit.
// - "closed form" tables: the same script, from the textbook density of each law evaluated
//   with mpmath at 50 digits. They are compared within a tolerance that covers the error
//   of the AS 245 approximations (the largest gap the script reports is 2.8e-9).
// - Hand derivations, stated beside the test that uses them.
// The script also integrates the unit densities over the radius (each gives mass 1, and
// E[m] = D where the covariance is C); the uniform and cone masses are re-checked here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "eval/unit_catalogue.h"
#include "common/error.h"
#include "tests/test_support.h"

namespace quorvane {
namespace {

using testkit::SameBits;

using testkit::Inf;
using testkit::NaN;
constexpr double Unwritten = -12345.678;  // a value no unit produces for these inputs
const double PiValue = std::acos(-1.0);


double Eval(std::int32_t u, double m, double D, double L, std::int32_t c = 78) {
  double out = Unwritten;
  UnitLogDensity(u, c, m, D, L, &out);
  return out;
}

// Runs UnitLogDensity, expecting the fixed message (with an empty id) and *out untouched.
void ExpectRefusal(std::int32_t u, std::int32_t c, double m, double D, double L,
                   const std::string& message) {
  double out = Unwritten;
  try {
    UnitLogDensity(u, c, m, D, L, &out);
    ADD_FAILURE() << "no error; expected \"" << message << "\"";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_TRUE(e.id().empty()) << e.id();
  }
  EXPECT_TRUE(SameBits(out, Unwritten)) << "out was written";
}

struct Point {
  std::int32_t u;
  double m, D, L, want;
};

struct RowPoint {
  int row;
  double m, D, L, want;
};

// Each point of a family's table through unit first_unit + 3 * row, compared bit for bit.
template <std::size_t N>
void ExpectFamilyBits(std::int32_t first_unit, const RowPoint (&cases)[N]) {
  for (const RowPoint& p : cases) {
    EXPECT_TRUE(SameBits(Eval(first_unit + 3 * p.row, p.m, p.D, p.L), p.want))
        << "unit " << first_unit + 3 * p.row << " m=" << p.m << " D=" << p.D << " L=" << p.L;
  }
}

// ------------------------------------------------------------------ NumUnitsPerGroup

TEST(UnitCatalogueLimits, RefusesCOutside1To78WhateverTheUnit) {
  const struct {
    std::int32_t c;
    const char* message;
  } rows[] = {
      {0, testkit::TooFewUnitsMessage},
      {-1, testkit::TooFewUnitsMessage},
      {std::numeric_limits<std::int32_t>::min(), testkit::TooFewUnitsMessage},
      {79, testkit::TooManyUnitsMessage},
      {1000, testkit::TooManyUnitsMessage},
      {std::numeric_limits<std::int32_t>::max(), testkit::TooManyUnitsMessage},
  };
  for (const auto& row : rows) {
    for (std::int32_t u : {0, 2, 77, -1, 500}) {
      SCOPED_TRACE(::testing::Message() << "c=" << row.c << " u=" << u);
      ExpectRefusal(u, row.c, 0.5, 6, 0, row.message);
    }
  }
}

TEST(UnitCatalogueLimits, NegativeUnitLeavesOutUnwritten) {
  for (std::int32_t c : {1, 3, 78}) {
    for (std::int32_t u : {-1, -3, -78, std::numeric_limits<std::int32_t>::min()}) {
      double out = Unwritten;
      UnitLogDensity(u, c, 0.5, 6, 0, &out);
      EXPECT_TRUE(SameBits(out, Unwritten)) << "c=" << c << " u=" << u;
    }
  }
}

// The kind depends on u alone: every valid c (also c <= u, which the operation does not
// compare) gives the bits that c = 78 gives.
TEST(UnitCatalogueLimits, ResultDoesNotDependOnC) {
  const double points[][3] = {{0.37, 6, 0.25}, {12.5, 3, -1.5}};
  for (const auto& p : points) {
    for (std::int32_t u = 0; u < 78; ++u) {
      const double want = Eval(u, p[0], p[1], p[2], 78);
      for (std::int32_t c = 1; c < 78; ++c) {
        EXPECT_TRUE(SameBits(Eval(u, p[0], p[1], p[2], c), want)) << "u=" << u << " c=" << c;
      }
    }
  }
}

// ------------------------------------------------------------------ constants and tables

TEST(UnitCatalogueTables, ConstantsAndTablesHoldTheirDecimalValues) {
  EXPECT_TRUE(SameBits(LogTwoPi, 1.837877066409345));
  EXPECT_TRUE(SameBits(LogPi, 1.1447298858494));
  EXPECT_TRUE(SameBits(LogTwo, 0.693147180559945));
  EXPECT_TRUE(SameBits(OutsideSupportLogDensity, -500.0));
  const double dof[25] = {2.01, 1000, 5, 100, 10, 50, 20, 500, 40, 30, 3, 4, 6,
                          7, 8, 9, 15, 25, 35, 45, 200, 300, 400, 600, 700};
  const double radius_sq[25] = {1.0,  3.0,  0.5,  6.0,   0.25, 75.0, 0.125, 10.0, 0.1,
                                1.5,  0.75, 40.0, 0.2,   15.0, 0.3,  30.0,  0.8,  0.01,
                                100.0, 0.05, 20.0, 0.02, 50.0, 0.0001, 1000.0};
  for (int k = 0; k < 25; ++k) {
    EXPECT_TRUE(SameBits(DofTable[k], dof[k])) << "row " << k;
    EXPECT_TRUE(SameBits(RadiusSqTable[k], radius_sq[k])) << "row " << k;
  }
}

// ------------------------------------------------------------------ exact values (bits)

// Units 0, 1 and 2. The Laplace rows all have e^L and m g (g / 2) in the normal range, so
// they are the plain formula g = (e^L)^(1/D), subtracting nu log(sqrt(m g (g 0.5))).
TEST(UnitCatalogueBits, GaussianKotzLaplace) {
  const Point cases[] = {
    {0, 0.0, 2.0, 0.0, -1.837877066409345},
    {0, 1.0, 1.0, 0.0, -1.4189385332046724},
    {0, 3.25, 3.0, 0.4, -4.581815599614018},
    {0, 2000.0, 2.0, 0.0, -1001.8378770664093},
    {0, 57.5, 40.0, -12.75, -59.132541328186896},
    {1, 1.0, 2.0, 0.0, -2.8378770664093453},
    {1, 0.3, 2.0, 0.0, -1.7836132217515432},
    {1, 3.25, 3.0, 0.4, -5.176714321509523},
    {1, 0.01, 5.0, -2.5, 1.063125318531778},
    {1, 57.5, 40.0, -12.75, -58.782541669442104},
    {1, 1e-300, 4.0, 1.0, 342.85992825096884},
    {1, 0.75, 27.0, 0.0, -14.80731410892143},
    {2, 0.5, 6.0, 0.0, -2.9487809859825527},
    {2, 0.5, 7.0, 0.0, -3.521145928907252},
    {2, 3.25, 6.0, 0.4, -7.683622306297264},
    {2, 0.001, 8.0, -2.5, 17.39409632472295},
    {2, 40.0, 9.0, 1.5, -22.92262716838041},
    {2, 250.0, 12.0, 3.0, -47.05385409488694},
    {2, 57.5, 40.0, -12.75, -59.331800317243825},
    {2, 7.5, 64.0, 2.0, -26.25299300904071},
    {2, 7.5, 65.0, 2.0, -27.502370502240968},
    {2, 0.5, 6.0, 700.0, -352.9487809859825},
    {2, 0.5, 6.0, -700.0, 347.0512190140174},
    {2, 60.0, 20.0, -300.0, 108.47334486710301},
  };
  for (const Point& p : cases) {
    EXPECT_TRUE(SameBits(Eval(p.u, p.m, p.D, p.L), p.want))
        << "u=" << p.u << " m=" << p.m << " D=" << p.D << " L=" << p.L;
  }
}

// Student-t unit 3 + 3 row, every row.
TEST(UnitCatalogueBits, StudentTEveryRow) {
  const RowPoint cases[] = {
    {0, 0.0, 1.0, 0.0, 1.6124975966601396},
    {0, 1.7, 3.0, 0.4, -7.59813641407197},
    {0, 250.0, 10.0, -2.5, -37.459568314027116},
    {1, 0.0, 1.0, 0.0, -0.9181875318280488},
    {1, 1.7, 3.0, 0.4, -3.806594862560558},
    {1, 250.0, 10.0, -2.5, -120.7992927254781},
    {2, 0.0, 1.0, 0.0, -0.7132067770201408},
    {2, 1.7, 3.0, 0.4, -3.8537375448515547},
    {2, 250.0, 10.0, -2.5, -35.97785850008971},
    {3, 0.0, 1.0, 0.0, -0.9113371378842712},
    {3, 1.7, 3.0, 0.4, -3.8047683784297908},
    {3, 250.0, 10.0, -2.5, -77.3420435664642},
    {4, 0.0, 1.0, 0.0, -0.8323255787434458},
    {4, 1.7, 3.0, 0.4, -3.80419715140721},
    {4, 250.0, 10.0, -2.5, -39.98226391487002},
    {5, 0.0, 1.0, 0.0, -0.9035272027710208},
    {5, 1.7, 3.0, 0.4, -3.80308358552326},
    {5, 250.0, 10.0, -2.5, -62.13411918265618},
    {6, 0.0, 1.0, 0.0, -0.8787530780766781},
    {6, 1.7, 3.0, 0.4, -3.8003185875462937},
    {6, 250.0, 10.0, -2.5, -47.045342863475184},
    {7, 0.0, 1.0, 0.0, -0.9174345221723503},
    {7, 1.7, 3.0, 0.4, -3.80637765788634},
    {7, 250.0, 10.0, -2.5, -111.6143228563239},
    {8, 0.0, 1.0, 0.0, -0.8995412354565828},
    {8, 1.7, 3.0, 0.4, -3.8023804961733316},
    {8, 250.0, 10.0, -2.5, -57.851093027205096},
    {9, 0.0, 1.0, 0.0, -0.8927738896353716},
    {9, 1.7, 3.0, 0.4, -3.8014200996866987},
    {9, 250.0, 10.0, -2.5, -52.894341045970876},
    {10, 0.0, 1.0, 0.0, -0.4515827052683633},
    {10, 1.7, 3.0, 0.4, -4.082920729476798},
    {10, 250.0, 10.0, -2.5, -34.60574923809716},
    {11, 0.0, 1.0, 0.0, -0.6342556627714707},
    {11, 1.7, 3.0, 0.4, -3.9089917342878646},
    {11, 250.0, 10.0, -2.5, -35.21410746417987},
    {12, 0.0, 1.0, 0.0, -0.7576857020144907},
    {12, 1.7, 3.0, 0.4, -3.8297201442828586},
    {12, 250.0, 10.0, -2.5, -36.78142630042751},
    {13, 0.0, 1.0, 0.0, -0.786298033734196},
    {13, 1.7, 3.0, 0.4, -3.817519536309624},
    {13, 250.0, 10.0, -2.5, -37.59306322123164},
    {14, 0.0, 1.0, 0.0, -0.806267576502596},
    {14, 1.7, 3.0, 0.4, -3.8107142600465456},
    {14, 250.0, 10.0, -2.5, -38.400365126972616},
    {15, 0.0, 1.0, 0.0, -0.8210027529663169},
    {15, 1.7, 3.0, 0.4, -3.8066821422234485},
    {15, 250.0, 10.0, -2.5, -39.197679715785895},
    {16, 0.0, 1.0, 0.0, -0.8640425027521574},
    {16, 1.7, 3.0, 0.4, -3.8003634420236554},
    {16, 250.0, 10.0, -2.5, -43.68847138194769},
    {17, 0.0, 1.0, 0.0, -0.887245067163835},
    {17, 1.7, 3.0, 0.4, -3.8008461993477973},
    {17, 250.0, 10.0, -2.5, -50.09896076185852},
    {18, 0.0, 1.0, 0.0, -0.8966601694684009},
    {18, 1.7, 3.0, 0.4, -3.801936243128452},
    {18, 250.0, 10.0, -2.5, -55.46845840069502},
    {19, 0.0, 1.0, 0.0, -0.9017624447450281},
    {19, 1.7, 3.0, 0.4, -3.802759492581897},
    {19, 250.0, 10.0, -2.5, -60.066381541043455},
    {20, 0.0, 1.0, 0.0, -0.9151633600697373},
    {20, 1.7, 3.0, 0.4, -3.8057473364289134},
    {20, 250.0, 10.0, -2.5, -93.5258523598823},
    {21, 0.0, 1.0, 0.0, -0.9164273709193198},
    {21, 1.7, 3.0, 0.4, -3.8060935633930546},
    {21, 250.0, 10.0, -2.5, -102.26310975481498},
    {22, 0.0, 1.0, 0.0, -0.9170572616418666},
    {22, 1.7, 3.0, 0.4, -3.806270383246348},
    {22, 250.0, 10.0, -2.5, -107.78962517968128},
    {23, 0.0, 1.0, 0.0, -0.9176857490458361},
    {23, 1.7, 3.0, 0.4, -3.806449666355842},
    {23, 250.0, 10.0, -2.5, -114.42293689689225},
    {24, 0.0, 1.0, 0.0, -0.9178650597997433},
    {24, 1.7, 3.0, 0.4, -3.806501341738323},
    {24, 250.0, 10.0, -2.5, -116.57469623933457},
  };
  ExpectFamilyBits(3, cases);
}

// Uniform-ellipsoid unit 4 + 3 row, every row, inside the ellipsoid.
TEST(UnitCatalogueBits, UniformEveryRow) {
  const RowPoint cases[] = {
    {0, 0.3, 3.0, 0.4, -1.632411958340898},
    {0, 0.9, 7.0, -2.5, -0.3028180318872429},
    {1, 0.8999999999999999, 3.0, 0.4, -3.280330391343063},
    {1, 2.7, 7.0, -2.5, -4.147961042225628},
    {2, 0.15, 3.0, 0.4, -0.59269118750098},
    {2, 0.45, 7.0, -2.5, 2.123197100072565},
    {3, 1.7999999999999998, 3.0, 0.4, -4.32005116218298},
    {3, 5.4, 7.0, -2.5, -6.573976174185436},
    {4, 0.075, 3.0, 0.4, 0.4470295833389379},
    {4, 0.225, 7.0, -2.5, 4.549212232032374},
    {5, 22.5, 3.0, 0.4, -8.108644128645363},
    {5, 67.5, 7.0, -2.5, -15.41402642926433},
    {6, 0.0375, 3.0, 0.4, 1.4867503541788558},
    {6, 0.1125, 7.0, -2.5, 6.9752273639921825},
    {7, 3.0, 3.0, 0.4, -5.086289597831967},
    {7, 9.0, 7.0, -2.5, -8.361865857366405},
    {8, 0.03, 3.0, 0.4, 1.8214656811501704},
    {8, 0.09000000000000001, 7.0, -2.5, 7.756229793591915},
    {9, 0.44999999999999996, 3.0, 0.4, -2.2406096205031445},
    {9, 1.35, 7.0, -2.5, -1.7219459102658186},
    {10, 0.22499999999999998, 3.0, 0.4, -1.2008888496632264},
    {10, 0.675, 7.0, -2.5, 0.7040692216939899},
    {11, 12.0, 3.0, 0.4, -7.165731139511803},
    {11, 36.0, 7.0, -2.5, -13.213896121286021},
    {12, 0.06, 3.0, 0.4, 0.7817449103102525},
    {12, 0.18000000000000002, 7.0, -2.5, 5.330214661632107},
    {13, 4.5, 3.0, 0.4, -5.694487259994213},
    {13, 13.5, 7.0, -2.5, -9.780993735744978},
    {14, 0.09, 3.0, 0.4, 0.1735472481480062},
    {14, 0.27, 7.0, -2.5, 3.911086783253533},
    {15, 9.0, 3.0, 0.4, -6.7342080308341306},
    {15, 27.0, 7.0, -2.5, -12.207008867704786},
    {16, 0.24, 3.0, 0.4, -1.2976966313695835},
    {16, 0.7200000000000001, 7.0, -2.5, 0.47818439771249066},
    {17, 0.003, 3.0, 0.4, 5.275343320641238},
    {17, 0.009000000000000001, 7.0, -2.5, 15.815277619071074},
    {18, 30.0, 3.0, 0.4, -8.540167237323036},
    {18, 90.0, 7.0, -2.5, -16.420913682845562},
    {19, 0.015, 3.0, 0.4, 2.861186451990088},
    {19, 0.045000000000000005, 7.0, -2.5, 10.182244925551725},
    {20, 6.0, 3.0, 0.4, -6.126010368671885},
    {20, 18.0, 7.0, -2.5, -10.787880989326213},
    {21, 0.006, 3.0, 0.4, 4.235622549801321},
    {21, 0.018000000000000002, 7.0, -2.5, 13.389262487111267},
    {22, 15.0, 3.0, 0.4, -7.500446466483116},
    {22, 45.0, 7.0, -2.5, -13.994898550885752},
    {23, 3e-05, 3.0, 0.4, 12.183098599623376},
    {23, 9e-05, 7.0, -2.5, 31.933373270029396},
    {24, 300.0, 3.0, 0.4, -11.994044876814105},
    {24, 900.0, 7.0, -2.5, -24.479961508324724},
  };
  ExpectFamilyBits(4, cases);
}

// Cone unit 5 + 3 row, every row, inside the ellipsoid.
TEST(UnitCatalogueBits, ConeEveryRow) {
  const RowPoint cases[] = {
    {0, 0.0, 2.0, 0.0, -0.04611759718128994},
    {0, 0.2, 3.0, 0.4, -0.8389011979190895},
    {0, 0.7, 5.0, -2.5, -0.43101316658700206},
    {1, 0.0, 2.0, 0.0, -1.1447298858493993},
    {1, 0.6000000000000001, 3.0, 0.4, -2.486819630921254},
    {1, 2.0999999999999996, 5.0, -2.5, -3.177543888257276},
    {2, 0.0, 2.0, 0.0, 0.6470295833786551},
    {2, 0.1, 3.0, 0.4, 0.2008195729208282},
    {2, 0.35, 5.0, -2.5, 1.301854784812861},
    {3, 0.0, 2.0, 0.0, -1.837877066409345},
    {3, 1.2000000000000002, 3.0, 0.4, -3.5265404017611712},
    {3, 4.199999999999999, 5.0, -2.5, -4.910411839657139},
    {4, 0.0, 2.0, 0.0, 1.3401767639386004},
    {4, 0.05, 3.0, 0.4, 1.2405403437607463},
    {4, 0.175, 5.0, -2.5, 3.0347227362127245},
    {5, 0.0, 2.0, 0.0, -4.363605710717602},
    {5, 15.0, 3.0, 0.4, -7.315133368223557},
    {5, 52.5, 5.0, -2.5, -11.224733450427781},
    {6, 0.0, 2.0, 0.0, 2.0333239444985454},
    {6, 0.025, 3.0, 0.4, 2.2802611146006644},
    {6, 0.0875, 5.0, -2.5, 4.767590687612587},
    {7, 0.0, 2.0, 0.0, -2.348702690175336},
    {7, 2.0, 3.0, 0.4, -4.292778837410159},
    {7, 7.0, 5.0, -2.5, -6.187475899072118},
    {8, 0.0, 2.0, 0.0, 2.256467495812756},
    {8, 0.020000000000000004, 3.0, 0.4, 2.614976441571979},
    {8, 0.06999999999999999, 5.0, -2.5, 5.325449565898112},
    {9, 0.0, 2.0, 0.0, -0.4515827052894543},
    {9, 0.30000000000000004, 3.0, 0.4, -1.447098860081336},
    {9, 1.0499999999999998, 5.0, -2.5, -1.4446759368574127},
    {10, 0.0, 2.0, 0.0, 0.24156447527049116},
    {10, 0.15000000000000002, 3.0, 0.4, -0.40737808924141816},
    {10, 0.5249999999999999, 5.0, -2.5, 0.2881920145424508},
    {11, 0.0, 2.0, 0.0, -3.7349970512952266},
    {11, 8.0, 3.0, 0.4, -6.372220379089995},
    {11, 28.0, 5.0, -2.5, -9.653211801871844},
    {12, 0.0, 2.0, 0.0, 1.5633203152528106},
    {12, 0.04000000000000001, 3.0, 0.4, 1.575255670732061},
    {12, 0.13999999999999999, 5.0, -2.5, 3.59258161449825},
    {13, 0.0, 2.0, 0.0, -2.7541677982835004},
    {13, 3.0, 3.0, 0.4, -4.900976499572404},
    {13, 10.5, 5.0, -2.5, -7.201138669342527},
    {14, 0.0, 2.0, 0.0, 1.1578552071446464},
    {14, 0.06, 3.0, 0.4, 0.9670580085698146},
    {14, 0.21, 5.0, -2.5, 2.5789188442278386},
    {15, 0.0, 2.0, 0.0, -3.447314978843445},
    {15, 6.0, 3.0, 0.4, -5.940697270412322},
    {15, 21.0, 5.0, -2.5, -8.934006620742391},
    {16, 0.0, 2.0, 0.0, 0.17702595413291994},
    {16, 0.16000000000000003, 3.0, 0.4, -0.5041858709477751},
    {16, 0.5599999999999999, 5.0, -2.5, 0.12684571169852288},
    {17, 0.0, 2.0, 0.0, 4.559052588806802},
    {17, 0.002, 3.0, 0.4, 6.068854081063046},
    {17, 0.006999999999999999, 5.0, -2.5, 11.081912298383227},
    {18, 0.0, 2.0, 0.0, -4.651287783169383},
    {18, 20.0, 3.0, 0.4, -7.746656476901228},
    {18, 70.0, 5.0, -2.5, -11.943938631557232},
    {19, 0.0, 2.0, 0.0, 2.9496146763727014},
    {19, 0.010000000000000002, 3.0, 0.4, 3.654697212411897},
    {19, 0.034999999999999996, 5.0, -2.5, 7.058317517297976},
    {20, 0.0, 2.0, 0.0, -3.0418498707352817},
    {20, 4.0, 3.0, 0.4, -5.332499608250077},
    {20, 14.0, 5.0, -2.5, -7.920343850471982},
    {21, 0.0, 2.0, 0.0, 3.8659054082468547},
    {21, 0.004, 3.0, 0.4, 5.02913331022313},
    {21, 0.013999999999999999, 5.0, -2.5, 9.349044346983362},
    {22, 0.0, 2.0, 0.0, -3.9581406026094363},
    {22, 10.0, 3.0, 0.4, -6.706935706061308},
    {22, 35.0, 5.0, -2.5, -10.211070680157366},
    {23, 0.0, 2.0, 0.0, 9.164222774794894},
    {23, 2e-05, 3.0, 0.4, 12.976609360045181},
    {23, 7e-05, 5.0, -2.5, 22.594837763353457},
    {24, 0.0, 2.0, 0.0, -6.953872876163427},
    {24, 200.0, 3.0, 0.4, -11.200534116392294},
    {24, 700.0, 5.0, -2.5, -17.700401364042342},
  };
  ExpectFamilyBits(5, cases);
}

// ------------------------------------------------------------------ densities (closed form)

// Gaussian; Kotz from its radius law Gamma(D - 1, rate sqrt(D - 1)); Laplace from
// K_n(sqrt(2m)) with n = floor(D / 2 - 1); Student t from the textbook density with scale
// C (nu - 2) / nu; uniform as minus the log-volume; cone as kappa (R - sqrt(m)) with kappa
// from its normalisation. Each kind, several rows of each family, units 75 to 77 included.
TEST(UnitCatalogueClosedForm, EveryKindMatchesItsDensity) {
  const Point cases[] = {
    {0, 3.25, 3.0, 0.4, -4.5818155996140182},
    {0, 57.5, 40.0, -12.75, -5.9132541328186910e+1},
    {1, 1.0, 2.0, 0.0, -2.8378770664093455},
    {1, 3.25, 3.0, 0.4, -5.1767143213765610},
    {1, 0.01, 5.0, -2.5, 1.0631253212952453},
    {1, 57.5, 40.0, -12.75, -5.8782541669442113e+1},
    {2, 0.5, 6.0, 0.0, -2.9487809859825543},
    {2, 0.5, 7.0, 0.0, -3.5211459289072544},
    {2, 0.001, 8.0, -2.5, 1.7394096324722946e+1},
    {2, 250.0, 12.0, 3.0, -4.7053854094886940e+1},
    {2, 7.5, 64.0, 2.0, -2.6252993009040724e+1},
    {2, 7.5, 65.0, 2.0, -2.7502370502240977e+1},
    {3, 0.0, 1.0, 0.0, 1.6124975966674275},
    {3, 1.7, 3.0, 0.4, -7.5981364140322364},
    {6, 250.0, 10.0, -2.5, -1.2079929272547847e+2},
    {9, 1.7, 3.0, 0.4, -3.8537375432127418},
    {33, 0.0, 1.0, 0.0, -4.5158270528945486e-1},
    {33, 1.7, 3.0, 0.4, -4.0829207296097599},
    {48, 250.0, 10.0, -2.5, -3.9197679715047853e+1},
    {75, 1.7, 3.0, 0.4, -3.8065013417386693},
    {4, 0.5, 2.0, 0.0, -1.1447298858494002},
    {22, 0.1, 3.0, 0.4, 1.4867503542185728},
    {73, 5e-05, 7.0, -2.5, 3.1933373272286181e+1},
    {76, 900.0, 5.0, 1.0, -1.9430239309731769e+1},
    {5, 0.0, 2.0, 0.0, -4.6117597181290483e-2},
    {8, 1.2, 3.0, 0.4, -2.8949469965638545},
    {74, 2e-05, 5.0, -2.5, 2.3813975686175377e+1},
    {77, 640.0, 2.0, 1.0, -9.0633107885975279},
  };
  for (const Point& p : cases) {
    EXPECT_NEAR(Eval(p.u, p.m, p.D, p.L), p.want, 1e-8 * std::fmax(1.0, std::fabs(p.want)))
        << "u=" << p.u << " m=" << p.m << " D=" << p.D << " L=" << p.L;
  }
}

// Every uniform and cone unit integrates to one over x for D = 1, 2, 3 (L = 0). In the
// radius the mass is S_D * integral over [0, R] of r^(D-1) f(r^2), S_D the area of the unit
// sphere; the integrands are polynomials of degree at most 3, which 3-point Gauss-Legendre
// integrates exactly. The tolerance covers the log-gamma approximation (about 4e-11 here).
TEST(UnitCatalogueClosedForm, UniformAndConeUnitsIntegrateToOne) {
  const double node[3] = {-std::sqrt(0.6), 0.0, std::sqrt(0.6)};
  const double weight[3] = {5.0 / 9, 8.0 / 9, 5.0 / 9};
  const double sphere[4] = {0, 2, 2 * PiValue, 4 * PiValue};
  for (std::int32_t u = 4; u < 78; u += (u % 3 == 1) ? 1 : 2) {  // 4, 5, 7, 8, ...
    const double R = std::sqrt(RadiusSqTable[(u - 3) / 3]);
    for (int D = 1; D <= 3; ++D) {
      double mass = 0;
      for (int i = 0; i < 3; ++i) {
        const double r = 0.5 * R * (node[i] + 1);
        mass += weight[i] * 0.5 * R * std::pow(r, D - 1) * std::exp(Eval(u, r * r, D, 0));
      }
      EXPECT_NEAR(sphere[D] * mass, 1.0, 1e-9) << "u=" << u << " D=" << D;
    }
  }
}

// ------------------------------------------------------------------ stated edge values

TEST(UnitCatalogueEdges, Gaussian) {
  // -0.5 * 2 * LogTwoPi - 0 - 0 is exactly -LogTwoPi.
  EXPECT_TRUE(SameBits(Eval(0, 0, 2, 0), -1.837877066409345));
  EXPECT_TRUE(SameBits(Eval(0, 0, 2, 0, 1), -1.837877066409345));  // c = 1 needs only unit 0
  // Never clamped: far samples fall below the -500 of units outside their support.
  EXPECT_LT(Eval(0, 2000, 2, 0), OutsideSupportLogDensity);
  EXPECT_TRUE(SameBits(Eval(0, 1, 2, -Inf), Inf));  // a zero eigenvalue
  EXPECT_TRUE(std::isnan(Eval(0, NaN, 2, 0)));
  EXPECT_TRUE(std::isnan(Eval(0, 1, 2, NaN)));
}

TEST(UnitCatalogueEdges, Kotz) {
  // D = 2, L = 0, m = 1: lnGamma(1) = lnGamma(2) = 0 exactly, so the sum is
  // -LogPi - 1 - log 2 in that order, the log of e^-1 / (2 pi).
  EXPECT_TRUE(SameBits(Eval(1, 1, 2, 0), (-LogPi - 1.0) - std::log(2.0)));
  EXPECT_NEAR(Eval(1, 1, 2, 0), -2.8378770664, 1e-10);
  for (double D : {2.0, 3.0, 10.0}) EXPECT_TRUE(SameBits(Eval(1, 0, D, 0), Inf)) << D;
  EXPECT_TRUE(SameBits(Eval(1, 0.5, 1, 0), -Inf));
  EXPECT_TRUE(std::isnan(Eval(1, 0, 1, 0)));
  // No exponential of L: finite for determinants far outside the double range.
  EXPECT_TRUE(std::isfinite(Eval(1, 0.5, 6, 1e4)));
  EXPECT_TRUE(std::isfinite(Eval(1, 0.5, 6, -1e4)));
}

TEST(UnitCatalogueEdges, LaplaceOutsideItsSupport) {
  const double outside[][2] = {  // {m, D}
      {0.5, 5},  {10, 5}, {0, 5},       {0.5, 5.999999999999999}, {0.5, NaN}, {0.5, -Inf},
      {0, 6},    {-1, 6}, {-0.0, 6},    {NaN, 6},               {-Inf, 6},
      {0, 66}};  // m is refused before the order of the Bessel function matters
  for (const auto& p : outside) {
    EXPECT_TRUE(SameBits(Eval(2, p[0], p[1], 0), -500.0)) << "m=" << p[0] << " D=" << p[1];
  }
}

TEST(UnitCatalogueEdges, LaplaceStatedValues) {
  // D = 6, L = 0, m = 0.5: LogTwo - 3 LogTwoPi + log K_2(1) + 2 log 2, K_2(1) = 1.62483889...
  EXPECT_NEAR(Eval(2, 0.5, 6, 0), -2.94878, 1e-5);
  EXPECT_NEAR(Eval(2, 0.5, 6, 0),
              LogTwo - 3 * LogTwoPi + std::log(1.6248388986351774) + 2 * std::log(2.0), 1e-14);
  // D = 7 keeps order 2: with L = 0 the Bessel terms cancel between D = 6 and D = 7, and
  // the difference is -LogTwoPi / 2 - log(sqrt(m / 2)) / 2.
  for (double m : {0.5, 3.0, 40.0}) {
    EXPECT_NEAR(Eval(2, m, 7, 0) - Eval(2, m, 6, 0),
                -0.5 * LogTwoPi - 0.5 * std::log(std::sqrt(m * 0.5)), 1e-13)
        << m;
  }
  // D = 65 uses order 31 (bits above); D = 66 needs order 32 and is refused.
  EXPECT_TRUE(std::isfinite(Eval(2, 7.5, 65, 2)));
  ExpectRefusal(2, 3, 0.5, 66, 0, testkit::BesselOverflowMessage);
  // An order beyond 32 bits (D = 2^32 or +inf, only when called directly) is refused the
  // same way instead of being converted out of range.
  ExpectRefusal(2, 3, 0.5, 4294967296.0, 0, testkit::BesselOverflowMessage);
  ExpectRefusal(2, 3, 0.5, Inf, 0, testkit::BesselOverflowMessage);
  // Order 31 refuses Bessel arguments below about 2.47e-9 (m below about 3e-18).
  ExpectRefusal(2, 78, 1e-18, 64, 0, testkit::BesselOverflowMessage);
  // Above the Bessel function's large-argument limit K is 0: -inf, not -500.
  EXPECT_TRUE(SameBits(Eval(2, 3e5, 6, 0), -Inf));
}

TEST(UnitCatalogueEdges, UniformAndConeSupport) {
  // Uniform, D = 2, L = 0, row 0 (B = 1): exactly -LogPi inside (lnGamma(2) = 0, log 1 = 0).
  for (double m : {0.0, 0.5, std::nextafter(1.0, 0.0)}) {
    EXPECT_TRUE(SameBits(Eval(4, m, 2, 0), -1.1447298858494)) << m;
  }
  // At and beyond the boundary, and for NaN, every uniform and cone unit writes -500.
  for (int k = 0; k < 25; ++k) {
    const double B = RadiusSqTable[k];
    for (double m : {B, 2 * B, Inf, NaN}) {
      EXPECT_TRUE(SameBits(Eval(4 + 3 * k, m, 3, 0.4), -500.0)) << "row " << k << " m=" << m;
      EXPECT_TRUE(SameBits(Eval(5 + 3 * k, m, 3, 0.4), -500.0)) << "row " << k << " m=" << m;
    }
    // The uniform density is flat: the bits at the mean hold up to the boundary.
    EXPECT_TRUE(SameBits(Eval(4 + 3 * k, std::nextafter(B, 0.0), 3, 0.4),
                         Eval(4 + 3 * k, 0, 3, 0.4)));
  }
  // Cone, D = 2, L = 0, row 0 (R = 1), m = 0: log(3 / pi).
  EXPECT_NEAR(Eval(5, 0, 2, 0), std::log(3 / PiValue), 1e-14);
  EXPECT_NEAR(Eval(5, 0, 2, 0), -0.0461176, 1e-7);
  // Cone just inside the boundary: B = 3 (unit 8) and the largest double below 3 have the
  // same square root, so R - r = 0 and the result is -inf, below the -500 outside.
  EXPECT_TRUE(SameBits(Eval(8, std::nextafter(3.0, 0.0), 2, 0), -Inf));
  // Row 23 (B = 0.0001): an ordinary sample lies outside both units.
  for (double m : {0.5, 1e-4}) {
    EXPECT_TRUE(SameBits(Eval(73, m, 2, 0), -500.0));
    EXPECT_TRUE(SameBits(Eval(74, m, 2, 0), -500.0));
  }
}

TEST(UnitCatalogueEdges, StudentT) {
  // D = 1, L = 0, nu = 3 (unit 33), m = 0: Gamma(2) / (Gamma(3/2) sqrt(pi)) = 2 / pi.
  EXPECT_NEAR(Eval(33, 0, 1, 0), std::log(2 / PiValue), 1e-10);
  EXPECT_NEAR(Eval(33, 0, 1, 0), -0.4515827, 1e-7);
  // nu = 2.01 (unit 3): defined everywhere, however far.
  for (double m : {1e10, 1e100, 1e300}) EXPECT_TRUE(std::isfinite(Eval(3, m, 3, 0))) << m;
  // No support limit: infinities and NaN pass through.
  EXPECT_TRUE(SameBits(Eval(6, Inf, 3, 0), -Inf));
  EXPECT_TRUE(std::isnan(Eval(6, NaN, 3, 0)));
}

// ------------------------------------------------------------------ Laplace and extreme L

// The determinant e^L leaves the normal range above about 709.78 and below about -708.4
// (subnormal, then 0 below about -745); m g (g / 2) can underflow on its own. The unit must
// still follow the even-D closed form
//   LogTwo - (D/2) LogTwoPi - L/2 - ((D - 2)/4) log(m/2) + log K_{D/2-1}(sqrt(2m)),
// here with the module's constants and the exact Bessel value (mpmath, 50 digits).
// Rows: L = 0 and -708.3 (normal e^L), -708.5 and -740 (subnormal), -800 (e^L = 0),
// 709 (normal) and 800 (e^L = inf), m = 1e-300 with L = -708 (only m g (g / 2) underflows,
// to 0), and D = 10 with L = -1e5 and 1e5.
TEST(LaplaceUnit, DeterminantOutsideTheDoubleRangeFollowsTheClosedForm) {
  const double cases[][4] = {  // {m, D, L, closed form}
    {0.5, 6.0, 0.0, -2.9487809859825529},
    {0.5, 6.0, -708.3, 3.5120121901401742e+2},
    {0.5, 6.0, -708.5, 3.5130121901401745e+2},
    {0.5, 6.0, -740.0, 3.6705121901401745e+2},
    {0.5, 6.0, -800.0, 3.9705121901401745e+2},
    {0.5, 6.0, 709.0, -3.5744878098598255e+2},
    {0.5, 6.0, 800.0, -4.0294878098598255e+2},
    {1e-300, 6.0, -708.0, 1.7314237189583193e+3},
    {3.0, 10.0, -100000.0, 4.9990524436217612e+4},
    {3.0, 10.0, 100000.0, -5.0009475563782388e+4},
  };
  for (const auto& p : cases) {
    const double got = Eval(2, p[0], p[1], p[2]);
    EXPECT_TRUE(std::isfinite(got)) << "m=" << p[0] << " D=" << p[1] << " L=" << p[2];
    EXPECT_NEAR(got, p[3], 1e-12 * std::fabs(p[3]))
        << "m=" << p[0] << " D=" << p[1] << " L=" << p[2];
  }
}

}  // namespace
}  // namespace quorvane
