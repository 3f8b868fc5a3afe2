// Modified Bessel function of the second kind, integer order.
//
//   double BesselKN(std::int32_t n, double x);
//
// DESCRIPTION:
//
// Returns K_n(x) for -31 <= n <= 31 and x > 0. Only |n| is used (K_-n = K_n); below, n
// is that magnitude.
//
// For x <= 9.55 the ascending series
//
//   K_n(x) = 1/2 (2/x)^n  sum_{k=0}^{n-1} (n-k-1)!/k! (-x^2/4)^k
//          + (-1)^n 1/2 (x/2)^n  sum_{k>=0} (psi(k+1) + psi(n+k+1) - 2 ln(x/2))
//                                            (x^2/4)^k / (k! (n+k)!)
//
// is summed, psi being the digamma function (psi(1) = -gamma, psi(j+1) = psi(j) + 1/j).
// The second sum runs until a term is at most 2^-52 of the partial sum. For n >= 2 the
// finite sum and the power (2/x)^n are checked against the double range as they are
// built, and the argument is refused when they would overflow.
//
// For x > 9.55 the asymptotic expansion
//
//   K_n(x) ~ sqrt(pi/(2x)) e^-x (1 + a_1 + a_2 + ...),
//   a_j = a_{j-1} (4n^2 - (2j-1)^2) / (8jx),  a_0 = 1,
//
// is summed until a term is at most 2^-52 of the sum, or, once n terms have been added,
// a term is larger in magnitude than the one before it (that term is not added). Above
// ln(DBL_MAX) = 709.78... (taken from the platform's log on every such call) the result
// is 0.0; x = ln(DBL_MAX) itself is still computed.
//
// The two methods meet at 9.55 without blending: the value jumps there by a few parts
// in 1e9 (K_0: 2.8518784778710512e-05 at 9.55, 2.8518784674582265e-05 just above).
//
// ACCURACY:
//
// Relative error against K_n(x) computed to 40 digits, n = 0..31, on a geometric grid
// of 25 points per decade from 1e-300 to 700, grids of step 0.05 over [8, 30] and 0.001
// over [9, 9.55], the double above 9.55, and points from 700 to the cut-off ln(DBL_MAX)
// (refused arguments left out; tests/tools/sweep_bessel_kn.py):
//
//   domain              n        peak relative error
//   0 < x <= 2          0..31    3.2e-15
//   2 < x <= 9.55       0..12    1.1e-8 (n = 0 near x = 9.53), falling with n to 3.8e-14
//                                at n = 12: the two sums cancel as x^2/4 grows
//                       13..31   7.0e-15
//   9.55 < x <= 15      0..31    5.7e-10 just above 9.55, where the expansion stops at
//                                its smallest term
//   15 < x <= 709.78    0..31    7.6e-15 (normal results)
//
// From about x = 706 on the value is subnormal and its relative accuracy is that of the
// subnormal format (1.5e-14 at the cut-off).
//
// Tiny x: for n >= 2 arguments are refused below a threshold where K_n(x) reaches
// DBL_MAX (about x = 1.49e-154 for n = 2, 2.47e-9 for n = 31); just above it the value
// is close to DBL_MAX. The guards compare rounded quotients, so where K_n itself lies a
// few ulps beyond DBL_MAX the last accepted products may round to +inf (n = 4 at its
// threshold). For n = 1 an x below 1/DBL_MAX (about 5.6e-309) gives +inf without a
// message, and n = 0 gives about -ln(x/2) - gamma.
//
// ERROR MESSAGES:
//
// A refusal throws quorvane::Error with one of the messages below and an empty id; the
// tests are made in the order of the table.
//
//   message                      condition                                value
//   "Overflow in BesselKN"       |n| > 31, whatever x is (NaN and x <= 0   none
//                                included)
//   "Domain error in BesselKN"   x <= 0, also -0.0                         none
//   (no message)                 x is NaN                                  NaN
//   "Overflow in BesselKN"       n >= 2, x <= 9.55, and the finite sum or   none
//                                (2/x)^n or their product would overflow
//   (no message)                 x > ln(DBL_MAX), also +inf                0.0
//   (no message)                 n = 1, x < 1/DBL_MAX                      +inf
//
// For x = 4.9e-324 (the smallest subnormal) and n <= 1, 0.5 x rounds to zero, ln(x/2)
// is -inf and the series turns NaN: the result is NaN (the loop stops on a NaN ratio
// instead of running forever). Orders n >= 2 are refused there before the loop.

#include "special/bessel_kn.h"

#include <cmath>
#include <limits>

#include "common/error.h"

namespace quorvane {
namespace {

constexpr std::int32_t MaxOrder = 31;
constexpr double SplitPoint = 9.55;
constexpr double Epsilon = 2.220446049250313e-16;
constexpr double Dmax = 1.7976931348623157e308;
constexpr double EulerGamma = 0.5772156649015329;
constexpr double PiConstant = 3.141592653589793;

[[noreturn]] void Refuse(const char* message) { throw Error(message); }

// Ascending series, 0 < x <= 9.55, 0 <= n <= 31.
double AscendingSeries(std::int32_t n, double x) {
  const double nd = n;
  const double z = (0.25 * x) * x;
  const double w = 2.0 / x;
  double a = 0.0;  // 1/2 (2/x)^n times the finite sum
  double f = 1.0;  // n!
  double p = 1.0;  // (2/x)^n
  double h = 0.0;  // psi(n)

  if (n >= 1) {
    h = -EulerGamma;
    double r = 1.0;
    for (std::int32_t j = 1; j < n; ++j) {
      h = h + 1.0 / r;
      r = r + 1.0;
      f = f * r;
    }
    p = w;
    if (n == 1) a = 1.0 / x;
    if (n >= 2) {
      double q = f / nd;  // (n-k-1)!
      double g = 1.0;     // k!
      double y = 1.0;     // (-z)^k
      double s = q;
      for (std::int32_t i = 1; i <= n - 1; ++i) {
        const double id = i;
        q = q / (nd - id);
        g = g * id;
        y = y * (-z);
        const double t = (y * q) / g;
        s = s + t;
        if (std::fabs(s) > Dmax - std::fabs(t)) Refuse("Overflow in BesselKN");
        if (w > 1.0 && Dmax / w < p) Refuse("Overflow in BesselKN");
        p = p * w;
      }
      s = 0.5 * s;
      if (p > 1.0 && Dmax / p < std::fabs(s)) Refuse("Overflow in BesselKN");
      if (std::fabs(s) > 1.0 && Dmax / std::fabs(s) < p) Refuse("Overflow in BesselKN");
      a = p * s;
    }
  }

  const double l = 2.0 * std::log(0.5 * x);
  double u = -EulerGamma;  // psi(k+1)
  double v;                 // psi(n+k+1)
  double t;                 // z^k / (k! (n+k)!)
  if (n == 0) {
    v = -EulerGamma;
    t = 1.0;
  } else {
    v = h + 1.0 / nd;
    t = 1.0 / f;
  }
  double s = (u + v - l) * t;
  double k = 1.0;
  do {
    t = t * (z / (k * (k + nd)));
    u = u + 1.0 / k;
    v = v + 1.0 / (k + nd);
    s = s + (u + v - l) * t;
    k = k + 1.0;
    // Written so that a NaN ratio ends the loop: at the smallest subnormal x, 0.5 x is 0,
    // ln(x/2) is -inf and the sum turns NaN, and "until |t/s| <= eps" would never end.
  } while (std::fabs(t / s) > Epsilon);

  s = 0.5 * s / p;
  if (n % 2 == 1) s = -s;
  return a + s;
}

// Asymptotic expansion, x > 9.55, 0 <= n <= 31, for L arguments side by side: each lane
// takes exactly the steps the expansion of its own argument takes (the counters d, m and i
// are the same in every lane at every step), so every lane gives the bits of a lone
// expansion, and the lanes' divisions overlap.
// With `sums`, out[l] receives the expansion's sum itself (K_n(x) e^x sqrt(2x / pi)), for
// every x > 9.55, the cut-off aside.
template <int L, bool sums = false>
void AsymptoticExpansions(std::int32_t n, const double* x, double* out) {
  // Read through a volatile so that the cut-off is the platform log's own value, taken
  // at run time like every other logarithm here.
  volatile double dmax = Dmax;
  const double cut = std::log(dmax);

  const double nd = n;
  const double mu = (4.0 * nd) * nd;
  double y[L], t[L], s[L], prev[L];
  bool active[L];
  int live = 0;
  for (int l = 0; l < L; ++l) {
    active[l] = sums || !(x[l] > cut);  // above the cut-off the value is 0.0
    y[l] = 8.0 * x[l];
    t[l] = 1.0;
    s[l] = 1.0;
    prev[l] = Dmax;
    live += active[l];
  }
  double m = 1.0;
  double d = 1.0;
  std::int32_t i = 0;
  while (live > 0) {
    for (int l = 0; l < L; ++l) {
      if (!active[l]) continue;
      t[l] = (t[l] * (mu - m * m)) / (d * y[l]);
      if (i >= n && std::fabs(t[l]) > prev[l]) {  // diverging: drop this term
        active[l] = false;
        --live;
        continue;
      }
      prev[l] = std::fabs(t[l]);
      s[l] = s[l] + t[l];
      if (std::fabs(t[l] / s[l]) <= Epsilon) {
        active[l] = false;
        --live;
      }
    }
    d = d + 1.0;
    m = m + 2.0;
    i = i + 1;
  }
  for (int l = 0; l < L; ++l) {
    out[l] = sums ? s[l] : x[l] > cut ? 0.0 : (std::exp(-x[l]) * std::sqrt(PiConstant / (x[l] + x[l]))) * s[l];
  }
}

double AsymptoticExpansion(std::int32_t n, double x) {
  double out;
  AsymptoticExpansions<1>(n, &x, &out);
  return out;
}

}  // namespace

double BesselKN(std::int32_t n, double x) {
  if (n > MaxOrder || n < -MaxOrder) Refuse("Overflow in BesselKN");
  if (x <= 0.0) Refuse("Domain error in BesselKN");
  if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  if (n < 0) n = -n;
  if (x <= SplitPoint) return AscendingSeries(n, x);
  return AsymptoticExpansion(n, x);
}

double BesselKNRatio(std::int32_t n, double x) {
  if (n < 0) n = -n;
  if (!(x > SplitPoint)) return BesselKN(n - 1, x) / BesselKN(n, x);
  if (n > MaxOrder) Refuse("Overflow in BesselKN");
  double below, at;
  AsymptoticExpansions<1, true>(n - 1 < 0 ? 1 - n : n - 1, &x, &below);
  AsymptoticExpansions<1, true>(n, &x, &at);
  return below / at;
}

bool BesselKNByExpansion(std::int32_t n, double x) { return n >= -MaxOrder && n <= MaxOrder && x > SplitPoint; }

void BesselKNByExpansion4(std::int32_t n, const double* x, double* out) {
  AsymptoticExpansions<4>(n < 0 ? -n : n, x, out);
}

}  // namespace quorvane
