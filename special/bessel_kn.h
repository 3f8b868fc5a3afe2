// Modified Bessel function of the second kind of integer order.
#pragma once

#include <cstdint>

namespace quorvane {

// K_n(x) for |n| <= 31 and x > 0. Throws quorvane::Error "Overflow in BesselKN" for
// |n| > 31 or when the ascending series would leave the double range, and
// "Domain error in BesselKN" for x <= 0. Returns 0.0 above ln(DBL_MAX) and NaN for a
// NaN x. See bessel_kn.cpp for the method, limits and accuracy.
double BesselKN(std::int32_t n, double x);

// K_{n-1}(x) / K_n(x) for 1 <= |n| <= 31 and x > 0: the quotient of the two BesselKN values
// up to x = 9.55 (refused where either is), and beyond, where the values themselves fall
// below the double range, the quotient of their asymptotic expansions' sums.
double BesselKNRatio(std::int32_t n, double x);

// True when BesselKN(n, x) takes the asymptotic expansion: |n| <= 31 and x > 9.55, where
// it never refuses.
bool BesselKNByExpansion(std::int32_t n, double x);

// out[l] = BesselKN(n, x[l]) for four arguments for which BesselKNByExpansion holds, with
// the four expansions run side by side (the same bits as four calls, in less time).
void BesselKNByExpansion4(std::int32_t n, const double* x, double* out);

}  // namespace quorvane
