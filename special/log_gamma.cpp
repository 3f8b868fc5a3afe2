// Natural logarithm of the gamma function.
//
//   double LogGammaEx(double x, std::int32_t& fault);
//   double LogGamma(double x);
//
// DESCRIPTION:
//
// Returns ln Gamma(x) for real x > 0, by algorithm AS 245 (Macleod, 1989): rational
// approximations on four intervals below 12 and Stirling's series from 12 upward.
//
//   0      < x < 0.5 :  -ln x + x N1(x+1)/D1(x+1); when x+1 rounds to 1, -ln x alone
//   0.5   <= x < 1.5 :  ((x - 0.5) - 0.5) N1(x)/D1(x)
//   1.5   <= x < 4   :  N2(x) ((x - 1) - 1) / D2(x)
//   4     <= x < 12  :  N3(x) / D3(x)
//   12    <= x       :  x (ln x - 1) - 0.5 ln x + 0.918938533204673
//                       + r N4(r*r)/D4(r*r), r = 1/x; the correction (about
//                       1/(12x), under 3e-14 of the value there) is left out
//                       above x = 510000
//
// Every polynomial is evaluated in nested form with the coefficients below, exactly as
// written; the multipliers of the first two intervals are formed by two subtractions so
// that x = 1 and x = 2 give exactly 0.0. The value of ln sqrt(2 pi) is the 15-digit
// decimal 0.918938533204673, not the correctly rounded double: results are reproduced
// bit for bit by any evaluation in the same order.
//
// ACCURACY:
//
// That of AS 245 itself, not of the double format. Relative error against ln Gamma
// computed to 40 digits, on a grid of step 1e-4 over (0, 12), geometric grids of ratio
// 1.001 from 12 to 6e5 and 1.01 from 510000 to 1e30, and 510000 with the doubles on
// either side (tests/tools/sweep_log_gamma.py):
//
//   domain            peak relative error
//   (0, 0.5)          1.1e-10
//   [0.5, 1.5)        5.4e-10
//   [1.5, 4)          1.7e-10
//   [4, 12)           9.4e-10
//   [12, 510000]      4.0e-16   (rounding only)
//   (510000, 1e30)    2.6e-14   just above 510000, where the dropped correction
//                               1/(12x) ~ 1.6e-7 is largest; falling as x grows
//
// The approximations vanish exactly at x = 1 and x = 2, so the relative error stays
// bounded at the zeros. The values differ from a library lgamma from about the tenth
// digit on: LogGamma(0.5) = 0.57236494261717, ln Gamma(0.5) = 0.57236494292470.
//
// ERROR MESSAGES:
//
// No message is printed and no error is thrown; LogGammaEx writes a fault code on every
// call, tested in the order of the table (fault 2 first). LogGamma drops the code.
//
//   fault   condition             value returned
//   0       0 < x < 1e30          ln Gamma(x), finite
//   1       x <= 0 (also -0.0)    0.0
//   2       x >= 1e30 (also inf)  0.0
//
// A NaN x fails both tests and comes out of the Stirling branch as NaN with fault 0.

#include "special/log_gamma.h"

#include <cmath>

namespace quorvane {
namespace {

constexpr double UpperLimit = 1e30;
constexpr double CorrectionCutOff = 510000.0;
constexpr double LogSqrtTwoPi = 0.918938533204673;

// 0 < x < 1.5: y = x + 1 (x < 0.5) or y = x.
double N1(double y) {
  return (((3.13060547623 * y + 11.1667541262) * y - 21.9698958928) * y - 24.4387534237) * y -
         2.66685511495;
}
double D1(double y) {
  return (((y + 15.234687407) * y + 31.4690115749) * y + 11.9400905721) * y + 0.607771387771;
}

// 1.5 <= x < 4.
double N2(double x) {
  return (((4.16438922228 * x + 78.6994924154) * x + 137.519416416) * x - 142.046296688) * x -
         78.3359299449;
}
double D2(double x) {
  return (((x + 43.3400022514) * x + 263.505074721) * x + 313.399215894) * x + 47.066876606;
}

// 4 <= x < 12.
double N3(double x) {
  return (((-2296.6072978 * x - 40262.1119975) * x + 27464.7644705) * x + 230661.510616) * x -
         212159.572323;
}
double D3(double x) {
  return (((x - 570.691009324) * x - 24235.7409629) * x - 146025.937511) * x - 116328.495004;
}

// Stirling correction in u = 1/x^2, 12 <= x <= 510000.
double N4(double u) {
  return (0.0692910599291889 * u + 0.4917317610505968) * u + 0.279195317918525;
}
double D4(double u) { return (u + 6.012459259764103) * u + 3.350343815022304; }

}  // namespace

double LogGammaEx(double x, std::int32_t& fault) {
  if (x >= UpperLimit) {
    fault = 2;
    return 0.0;
  }
  if (x <= 0.0) {
    fault = 1;
    return 0.0;
  }
  fault = 0;

  if (x < 1.5) {
    double v;
    double y;
    double m;
    if (x < 0.5) {
      v = -std::log(x);
      y = x + 1.0;
      if (y == 1.0) return v;
      m = x;
    } else {
      v = 0.0;
      y = x;
      m = (x - 0.5) - 0.5;
    }
    return v + (m * N1(y)) / D1(y);
  }
  if (x < 4.0) return (N2(x) * ((x - 1.0) - 1.0)) / D2(x);
  if (x < 12.0) return N3(x) / D3(x);

  const double l = std::log(x);
  const double v = x * (l - 1.0) - 0.5 * l + LogSqrtTwoPi;
  if (x > CorrectionCutOff) return v;
  const double r = 1.0 / x;
  const double u = r * r;
  return v + (r * N4(u)) / D4(u);
}

double LogGamma(double x) {
  std::int32_t fault;
  return LogGammaEx(x, fault);
}

}  // namespace quorvane
