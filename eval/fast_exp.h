// The exponential of a double, correctly rounded to an extended number, without MPFR's
// general algorithm where a cheaper one can prove the rounding.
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

}  // namespace quorvane
