#!/usr/bin/env python3
"""Expected values of the units' weight functions w(m) = -2 dl/dm (tests/fit_test.cpp),
by numerical differentiation at 50 digits (mpmath.diff) of each unit kind's log-density
as a function of the squared Mahalanobis distance m, written from its definition (the
terms that do not depend on m left out):
  Gaussian   -m / 2
  Kotz       -sqrt((D - 1) m) - log(2 sqrt(m))
  Laplace    log K_n(sqrt(2 m)) - nu log sqrt(m / 2), nu = D/2 - 1, n = nu truncated
  Student t  -log(m / (nu - 2) + 1) (nu + D) / 2
  uniform    0 inside its support
  cone       log(sqrt(B) - sqrt(m)) inside its support
python/tests/test_fit_core.py differentiates the same log-densities.
Run: python3 tests/tools/derive_unit_weights.py
"""
import mpmath
from mpmath import mp, mpf

mp.dps = 50
DOF = {3: 2.01, 6: 1000, 9: 5, 33: 3}  # Student t units: degrees of freedom of their rows
RADIUS_SQ = {5: 1.0, 8: 3.0, 77: 1000.0}  # cone units: squared radii of their rows


def log_density(u, D):
    D = mpf(D)
    if u == 0:
        return lambda m: -m / 2
    if u == 1:
        return lambda m: -mpmath.sqrt((D - 1) * m) - mpmath.log(2 * mpmath.sqrt(m))
    if u == 2:
        nu = D / 2 - 1
        n = int(nu)
        return lambda m: mpmath.log(mpmath.besselk(n, mpmath.sqrt(2 * m))) - nu * mpmath.log(mpmath.sqrt(m / 2))
    if u in DOF:
        nu = mpf(DOF[u])
        return lambda m: -mpmath.log(m / (nu - 2) + 1) * (nu + D) / 2
    if (u - 3) % 3 == 1:  # uniform
        return lambda m: mpf(0)
    R = mpmath.sqrt(mpf(RADIUS_SQ[u]))
    return lambda m: mpmath.log(R - mpmath.sqrt(m))


CASES = [(0, 3, 2.5), (1, 2, 0.01), (1, 5, 3.0), (1, 8, 1e6), (2, 6, 0.5), (2, 6, 40.0), (2, 7, 3.0),
         (2, 12, 1e4), (2, 65, 0.3), (3, 4, 7.0), (6, 10, 50.0), (9, 4, 0.2), (33, 1, 1e8), (5, 3, 0.25),
         (8, 6, 2.9), (77, 2, 1e-6)]

if __name__ == "__main__":
    print("    // {unit, D, m, w}")
    for u, D, m in CASES:
        w = -2 * mpmath.diff(log_density(u, D), mpf(m))
        print(f"    {{{u}, {D}, {m!r}, {mpmath.nstr(w, 17)}}},")
