// The catalogue of unit kinds: log-density of one elliptical unit at one sample.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorvane {

// Shared constants, used with exactly these decimal values (they are not the correctly
// rounded logarithms, and the results depend on the digits given here).
inline constexpr double LogTwoPi = 1.837877066409345;
inline constexpr double LogPi = 1.1447298858494;
inline constexpr double LogTwo = 0.693147180559945;
// Log-density written for a sample outside a unit's support: finite, so the unit still
// takes part in the mixture with density e^-500.
inline constexpr double OutsideSupportLogDensity = -500.0;

inline constexpr std::int32_t MaxUnitsPerGroup = 78;
// The Laplace unit's index in every group (its K_n is the one costly special function).
inline constexpr std::int32_t LaplaceUnit = 2;
inline constexpr int TableRows = 25;
// Degrees of freedom of the Student-t family, row k used by unit 3 + 3k.
extern const double DofTable[TableRows];
// Squared radius of the uniform-ellipsoid (unit 4 + 3k) and cone (unit 5 + 3k) families.
extern const double RadiusSqTable[TableRows];

// Natural-log density of unit u of a group with NumUnitsPerGroup = c, at squared
// Mahalanobis distance m, in dimension D, for a covariance of log-determinant L.
//
// Kinds: u = 0 Gaussian, 1 Kotz, 2 Laplace (D >= 6, m > 0), and for u >= 3 row
// k = (u - 3) / 3 of family (u - 3) % 3: Student t (DofTable[k]), uniform inside the
// ellipsoid m < RadiusSqTable[k], cone falling linearly in sqrt(m) to zero at
// sqrt(RadiusSqTable[k]). A sample outside a unit's support gets OutsideSupportLogDensity.
//
// Throws quorvane::Error "The value of NumUnitsPerGroup must be at least 1 in QUORVANE"
// for c < 1 and "The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE" for
// c > 78, tested in that order before u is looked at; the Laplace unit passes on the
// refusals of BesselKN. A u outside 0 .. 77 has no kind and leaves *out unwritten.
void UnitLogDensity(std::int32_t u, std::int32_t c, double m, double D, double L, double* out);

// A unit's log-density split at the sample: PrepareUnit does the leading terms that depend
// only on the group (D and L), FinishUnit adds the terms that depend on the sample's m.
// The split keeps the left-to-right order of every formula, so for 0 <= u <= 77
// FinishUnit(PrepareUnit(u, D, L), m) is bit for bit the value UnitLogDensity writes, and
// it raises the same BesselKN refusals: UnitLogDensity is built on the same two steps.
// PrepareUnit takes 0 <= u <= 77 only.
struct PreparedUnit {
  enum class Kind : std::uint8_t { Gaussian, Kotz, Laplace, StudentT, Uniform, Cone, Constant };
  struct KotzTerms {
    double a;  // D - 1
  };
  struct LaplaceTerms {
    double g;      // det(C)^(1/D)
    double log_g;  // log g
    double nu;     // D / 2 - 1
    std::int32_t order;  // the Bessel order: nu truncated toward zero
  };
  struct StudentTTerms {
    double scale;     // nu - 2
    double exponent;  // (nu + D) * 0.5
  };
  struct SupportTerms {  // uniform ellipsoid and cone: the support is m < radius_sq
    double radius_sq;  // B
    double radius;     // sqrt(B), used by the cone
  };

  Kind kind = Kind::Constant;
  double lead = 0.0;  // the sample-independent leading terms (the value itself for Constant)
  union {             // the terms of `kind`
    KotzTerms kotz;
    LaplaceTerms laplace;
    StudentTTerms student_t;
    SupportTerms support = {0.0, 0.0};
  };
};

PreparedUnit PrepareUnit(std::int32_t u, double D, double L);
inline double FinishUnit(const PreparedUnit& plan, double m);

// The unit's weight function w(m) = -2 dl/dm, l(m) its log-density as a function of the
// squared Mahalanobis distance (the weight of a sample in the unit's EM update of its
// group's mean and covariance), in dimension D:
//   Gaussian 1;  Student t (nu + D) / (nu - 2 + m);  Kotz sqrt((D - 1) / m) + 1 / m;
//   Laplace 2 K_{n-1}(z) / (z K_n(z)) + (n + nu) / m with z = sqrt(2m), n and nu as in its
//   log-density (for even D, 2 K_{nu+1}(z) / (z K_nu(z)));
//   cone 1 / (sqrt(m) (R - sqrt(m))) inside its support; uniform, and every unit outside
//   its support, 0.
// +inf at a pole: the Kotz unit at m = 0, the cone at m = 0 and where sqrt(m) = R. The
// Laplace unit passes on BesselKN's refusals, as its log-density does.
double UnitWeight(const PreparedUnit& plan, double m);

// For a Laplace plan and m > 0: FinishUnit(plan, m) given k = BesselKN(plan.laplace.order,
// sqrt(m + m)) already formed (the evaluator forms several side by side).
double FinishLaplaceWithBessel(const PreparedUnit& plan, double m, double k);

namespace detail {
double FinishKotz(const PreparedUnit& plan, double m);
double FinishLaplace(const PreparedUnit& plan, double m);
}  // namespace detail

// Inline: the evaluator calls it for every unit of every sample.
inline double FinishUnit(const PreparedUnit& plan, double m) {
  using Kind = PreparedUnit::Kind;
  switch (plan.kind) {
    case Kind::Gaussian: return plan.lead - 0.5 * m;
    case Kind::Kotz: return detail::FinishKotz(plan, m);
    case Kind::Laplace: return detail::FinishLaplace(plan, m);
    case Kind::StudentT: return plan.lead - std::log(m / plan.student_t.scale + 1) * plan.student_t.exponent;
    case Kind::Uniform: return m < plan.support.radius_sq ? plan.lead : OutsideSupportLogDensity;
    case Kind::Cone:
      return m < plan.support.radius_sq ? plan.lead + std::log(std::abs(plan.support.radius - std::sqrt(m)))
                                        : OutsideSupportLogDensity;
    case Kind::Constant: break;
  }
  return plan.lead;
}

}  // namespace quorvane
