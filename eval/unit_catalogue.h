// The catalogue of unit kinds: log-density of one elliptical unit at one sample.
#pragma once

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
// refusals of BesselKN. A negative u leaves *out unwritten; u must not exceed 77.
void UnitLogDensity(std::int32_t u, std::int32_t c, double m, double D, double L, double* out);

// A unit's log-density split at the sample: PrepareUnit does the leading terms that depend
// only on the group (D and L), FinishUnit adds the terms that depend on the sample's m.
// The split keeps the left-to-right order of every formula, so for 0 <= u <= 77
// FinishUnit(PrepareUnit(u, D, L), m) is bit for bit the value UnitLogDensity writes, and
// it raises the same BesselKN refusals. UnitLogDensity is built on the same two steps.
struct UnitPlan {
  enum class Kind : std::uint8_t { Gaussian, Kotz, Laplace, StudentT, Uniform, Cone, Constant };
  Kind kind = Kind::Constant;
  double lead = 0.0;  // the sample-independent leading terms (the value itself for Constant)
  double p1 = 0.0;    // kind-specific: Kotz D - 1; Laplace g; Student t nu - 2;
                      // uniform and cone the squared radius B
  double p2 = 0.0;    // Laplace nu; Student t (nu + D) * 0.5; cone sqrt(B)
  double p3 = 0.0;    // Laplace log g
  std::int32_t order = 0;  // Laplace: the Bessel order
};

UnitPlan PrepareUnit(std::int32_t u, double D, double L);
double FinishUnit(const UnitPlan& plan, double m);

}  // namespace quorvane
