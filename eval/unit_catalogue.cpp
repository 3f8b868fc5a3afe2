// Log-densities of the 78 unit kinds. Every formula is accumulated term by term in the
// order written in the comments; the results are promised bit for bit, so neither the
// order of the terms nor the constants may change. Each kind is split into the leading
// terms that depend only on the group (PrepareUnit) and the rest (FinishUnit); a sum
// accumulated from the left can be split anywhere without changing a bit.
#include "eval/unit_catalogue.h"

#include <cmath>
#include <cstdint>

#include "special/bessel_kn.h"
#include "common/error.h"
#include "special/log_gamma.h"

namespace quorvane {

const double DofTable[TableRows] = {
    2.01, 1000, 5,  100, 10, 50, 20, 500, 40,  30,  3,   4,   6,
    7,    8,    9,  15,  25, 35, 45, 200, 300, 400, 600, 700};

const double RadiusSqTable[TableRows] = {
    1.0,  3.0,  0.5,   6.0,  0.25,  75.0, 0.125, 10.0, 0.1,    1.5,   0.75,  40.0, 0.2,
    15.0, 0.3,  30.0,  0.8,  0.01,  100.0, 0.05, 20.0, 0.02,   50.0,  0.0001, 1000.0};

namespace {

using Kind = PreparedUnit::Kind;

// Gaussian: -0.5 D LogTwoPi - 0.5 L - 0.5 m, from the left.
PreparedUnit PrepareGaussian(double D, double L) {
  PreparedUnit plan;
  plan.kind = Kind::Gaussian;
  plan.lead = -0.5 * D * LogTwoPi - 0.5 * L;
  return plan;
}

// Kotz-type law whose Mahalanobis radius is Gamma(D - 1, sqrt(D - 1)) distributed: density
// proportional to exp(-sqrt((D - 1) m)) / sqrt(m), covariance C. With a = D - 1, h = D / 2:
//   h log a + lnG(h) - lnG(D) - 0.5 L - h LogPi + log sqrt(a) | - sqrt(a m) - log(2 sqrt(m)).
PreparedUnit PrepareKotz(double D, double L) {
  std::int32_t fault = 0;  // the arguments D / 2 and D are positive for every dimension
  const double a = D - 1;
  const double h = D / 2;
  double r = 0.0;
  r += h * std::log(a);
  r += LogGammaEx(h, fault);
  r -= LogGammaEx(D, fault);
  r -= 0.5 * L;
  r -= h * LogPi;
  r += std::log(std::sqrt(a));
  PreparedUnit plan;
  plan.kind = Kind::Kotz;
  plan.lead = r;
  plan.kotz.a = a;
  return plan;
}

}  // namespace

double detail::FinishKotz(const PreparedUnit& plan, double m) {
  double r = plan.lead;
  r -= std::sqrt(plan.kotz.a * m);
  r -= std::log(2 * std::sqrt(m));
  return r;
}

namespace {

// Symmetric multivariate Laplace law with covariance C, through K_{D/2-1}(sqrt(2m)), for
// D >= 6 and m > 0. With g = det(C)^(1/D), h = D / 2, nu = h - 1:
//   LogTwo - h LogTwoPi - log g | + log K_n(sqrt(m + m)) - nu log sqrt(m g (g 0.5)).
// The Bessel order n is nu truncated toward zero: for odd D that is (D - 3) / 2, and the
// value is then not a normalised density; this is the unit's documented behaviour.
PreparedUnit PrepareLaplace(double D, double L) {
  PreparedUnit plan;
  if (!(D >= 6.0)) {
    plan.lead = OutsideSupportLogDensity;  // Kind::Constant: the same for every sample
    return plan;
  }
  // g is formed through e^L while that is a normal double; where e^L would overflow,
  // underflow or lose bits as a subnormal, log g = L / D is taken directly.
  double g;
  double log_g;
  const double det = std::exp(L);
  if (std::isnormal(det)) {
    g = std::pow(det, 1 / D);
    log_g = std::log(g);
  } else {
    log_g = L / D;
    g = std::exp(L / D);
  }
  const double h = D / 2;
  const double nu = h - 1;
  plan.kind = Kind::Laplace;
  plan.lead = LogTwo - h * LogTwoPi;
  plan.lead -= log_g;
  plan.laplace.g = g;
  plan.laplace.log_g = log_g;
  plan.laplace.nu = nu;
  // Truncation toward zero; an order beyond 32 bits (only from a non-finite or huge D
  // passed directly) is refused by BesselKN like every order above 31.
  plan.laplace.order = nu < 2147483647.0 ? static_cast<std::int32_t>(nu) : INT32_MAX;
  return plan;
}

}  // namespace

double detail::FinishLaplace(const PreparedUnit& plan, double m) {
  if (!(m > 0)) return OutsideSupportLogDensity;
  return FinishLaplaceWithBessel(plan, m, BesselKN(plan.laplace.order, std::sqrt(m + m)));
}

double FinishLaplaceWithBessel(const PreparedUnit& plan, double m, double k) {
  const double g = plan.laplace.g;
  const double nu = plan.laplace.nu;
  const double log_g = plan.laplace.log_g;
  double r = plan.lead;
  r += std::log(k);
  const double scaled = m * g * (g * 0.5);
  if (std::isnormal(scaled)) {
    r -= nu * std::log(std::sqrt(scaled));
  } else {
    // log sqrt(m g^2 / 2) without forming the product outside the normal range.
    r -= nu * (0.5 * (std::log(m) + (log_g + log_g) - LogTwo));
  }
  return r;
}

namespace {

// Multivariate Student t with nu degrees of freedom and covariance C:
//   lnG(0.5 D + 0.5 nu) - lnG(0.5 nu) - 0.5 L - (log(nu - 2) + LogPi)(0.5 D)
//   | - log(m / (nu - 2) + 1)((nu + D) 0.5).
PreparedUnit PrepareStudentT(double nu, double D, double L) {
  std::int32_t fault = 0;  // both arguments are positive for every table row
  double r = 0.0;
  r += LogGammaEx(0.5 * D + 0.5 * nu, fault);
  r -= LogGammaEx(0.5 * nu, fault);
  r -= 0.5 * L;
  r -= (std::log(nu - 2) + LogPi) * (0.5 * D);
  PreparedUnit plan;
  plan.kind = Kind::StudentT;
  plan.lead = r;
  plan.student_t.scale = nu - 2;
  plan.student_t.exponent = (nu + D) * 0.5;
  return plan;
}

// Uniform inside the ellipsoid m < B: minus the log of its volume,
//   lnG(0.5 D + 1) - ((log B + LogPi)(0.5 D) + 0.5 L).
PreparedUnit PrepareUniform(double B, double D, double L) {
  PreparedUnit plan;
  plan.kind = Kind::Uniform;
  plan.lead = LogGamma(0.5 * D + 1) - ((std::log(B) + LogPi) * (0.5 * D) + 0.5 * L);
  plan.support = {B, std::sqrt(B)};
  return plan;
}

// Density falling linearly in sqrt(m) from the mean to zero at R = sqrt(B), for m < B:
//   lnG(0.5 D) - LogTwo - 0.5 L - (0.5 D) LogPi - (D + 1) log R - log(1/D - 1/(D + 1))
//   | + log |R - sqrt(m)|.
PreparedUnit PrepareCone(double B, double D, double L) {
  const double R = std::sqrt(B);
  double r = 0.0;
  r += LogGamma(0.5 * D);
  r -= LogTwo;
  r -= 0.5 * L;
  r -= (0.5 * D) * LogPi;
  r -= (D + 1) * std::log(R);
  r -= std::log(1 / D - 1 / (D + 1));
  PreparedUnit plan;
  plan.kind = Kind::Cone;
  plan.lead = r;
  plan.support = {B, R};
  return plan;
}

}  // namespace

PreparedUnit PrepareUnit(std::int32_t u, double D, double L) {
  switch (u) {
    case 0: return PrepareGaussian(D, L);
    case 1: return PrepareKotz(D, L);
    case LaplaceUnit: return PrepareLaplace(D, L);
    default: break;
  }
  const int row = (u - 3) / 3;
  switch ((u - 3) % 3) {
    case 0: return PrepareStudentT(DofTable[row], D, L);
    case 1: return PrepareUniform(RadiusSqTable[row], D, L);
    default: return PrepareCone(RadiusSqTable[row], D, L);
  }
}

double UnitWeight(const PreparedUnit& plan, double m) {
  switch (plan.kind) {
    case Kind::Gaussian: return 1.0;
    case Kind::Kotz: return m > 0 ? std::sqrt(plan.kotz.a / m) + 1 / m : HUGE_VAL;  // the pole at m = 0
    case Kind::Laplace: {
      if (!(m > 0)) return 0.0;
      const double z = std::sqrt(m + m);
      const std::int32_t n = plan.laplace.order;
      return 2 * BesselKNRatio(n, z) / z + (n + plan.laplace.nu) / m;
    }
    case Kind::StudentT: return 2 * plan.student_t.exponent / (plan.student_t.scale + m);
    case Kind::Uniform: return 0.0;
    case Kind::Cone: {
      if (!(m < plan.support.radius_sq)) return 0.0;
      const double r = std::sqrt(m);
      return 1 / (r * (plan.support.radius - r));
    }
    case Kind::Constant: break;
  }
  return 0.0;
}

void UnitLogDensity(std::int32_t u, std::int32_t c, double m, double D, double L, double* out) {
  if (c < 1) throw Error("The value of NumUnitsPerGroup must be at least 1 in QUORVANE");
  if (c > MaxUnitsPerGroup) {
    throw Error("The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE");
  }
  if (u < 0 || u >= MaxUnitsPerGroup) return;  // no such kind: out stays unwritten
  *out = FinishUnit(PrepareUnit(u, D, L), m);
}

}  // namespace quorvane
