// The two transcendental steps of the mixing, the exponential of a double into a 100-bit
// number and the logarithm of a 100-bit number back to a double, without MPFR's general
// algorithms wherever a cheaper 128-bit fixed-point evaluation can prove the rounding.
#pragma once

#include <mpfr.h>

namespace quorvane {

// Sets y (precision 100) to e^x rounded to nearest and returns true when a 128-bit
// fixed-point evaluation proves which 100-bit number that is; returns false (y unchanged)
// otherwise: for |x| outside [2^-40, 2^20], for NaN and infinities, and in the rare case
// where e^x lies too close to a rounding boundary. The rounding is the correct one, so a
// true result has exactly the bits of mpfr_exp at 100 bits, round to nearest.
bool ExpRoundedIfProvable(mpfr_ptr y, double x);

// e^x rounded to nearest at y's precision: ExpRoundedIfProvable, else mpfr_exp.
void ExpExtended(mpfr_ptr y, double x);

// For t of precision 100: stores in *out the double nearest to the 100-bit number nearest
// to ln t (that is, mpfr_log at 100 bits then mpfr_get_d, both to nearest) and returns
// true when a fixed-point evaluation proves it; returns false otherwise: for t not a
// positive regular number, for ln t within about 2^-16 of 0, and in the rare case where
// ln t lies too close to a halfway point between doubles.
bool LogToDoubleIfProvable(mpfr_srcptr t, double* out);

// mpfr_get_d(mpfr_log(t)) at 100 bits, to nearest: LogToDoubleIfProvable, else MPFR with
// `scratch` (precision 100) for the logarithm.
double LogToDouble(mpfr_srcptr t, mpfr_ptr scratch);

}  // namespace quorvane
