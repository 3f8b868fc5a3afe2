// Natural logarithm of the gamma function for x > 0 (algorithm AS 245).
#pragma once

#include <cstdint>

namespace quorvane {

// ln Gamma(x). Writes a fault code on every call: 0 for 0 < x < 1e30, 1 for x <= 0
// (value 0.0), 2 for x >= 1e30 (value 0.0); the test for 2 is made first. See
// log_gamma.cpp for the method and its accuracy.
double LogGammaEx(double x, std::int32_t& fault);

// LogGammaEx without the fault code.
double LogGamma(double x);

}  // namespace quorvane
