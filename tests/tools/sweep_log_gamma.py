#!/usr/bin/env python3
"""Measures the accuracy of log-gamma (special/log_gamma.cpp) against mpmath.

The module's algorithm is evaluated by its literal re-implementation in Python floats
(log_gamma in derive_unit_catalogue_values.py: the same constants and order of
operations, so the same bits), and compared with ln Gamma(x) from mpmath.loggamma at 40
significant digits. Prints the peak relative error |value - lnGamma| / |lnGamma| of each
domain of the header's ACCURACY table, and where it occurs, over:
  - every x = k / 10000 in (0, 12) (k = 1 .. 119999);
  - x = 12 * 1.001^j up to 6e5, plus 510000 and the doubles on either side of it;
  - x = 510000 * 1.01^j up to 1e30 (the last domain, where the Stirling correction is
    left out), plus 1e10, 1e20, 5e29 and the largest double below 1e30.
At x = 1 and x = 2 both the value and ln Gamma are zero; those two points are left out.

Run: /usr/bin/python3 tests/tools/sweep_log_gamma.py   (about a minute; needs mpmath)
"""
import math
import os
import sys

import mpmath

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from derive_unit_catalogue_values import log_gamma  # noqa: E402

mpmath.mp.dps = 40

DOMAINS = [  # (name, lower, upper, lower included, upper included)
    ("(0, 0.5)", 0.0, 0.5, False, False),
    ("[0.5, 1.5)", 0.5, 1.5, True, False),
    ("[1.5, 4)", 1.5, 4.0, True, False),
    ("[4, 12)", 4.0, 12.0, True, False),
    ("[12, 510000]", 12.0, 510000.0, True, True),
    ("(510000, 1e30)", 510000.0, 1e30, False, False),
]


def domain_of(x):
    for i, (_, lo, hi, lo_in, hi_in) in enumerate(DOMAINS):
        if (x > lo or (lo_in and x == lo)) and (x < hi or (hi_in and x == hi)):
            return i
    raise ValueError(x)


def grid():
    for k in range(1, 120000):
        yield k / 10000.0
    x = 12.0
    while x <= 6e5:
        yield x
        x *= 1.001
    yield from (510000.0, math.nextafter(510000.0, 0.0), math.nextafter(510000.0, math.inf))
    x = 510000.0 * 1.01
    while x < 1e30:
        yield x
        x *= 1.01
    yield from (1e10, 1e20, 5e29, math.nextafter(1e30, 0.0))


def relative_error(x):
    value = log_gamma(x)
    exact = mpmath.loggamma(mpmath.mpf(x))
    if exact == 0:
        assert value == 0.0, x
        return None
    return abs((mpmath.mpf(value) - exact) / exact)


def main():
    peaks = [(mpmath.mpf(0), None) for _ in DOMAINS]
    count = 0
    for x in grid():
        err = relative_error(x)
        count += 1
        if err is None:
            continue
        d = domain_of(x)
        if err > peaks[d][0]:
            peaks[d] = (err, x)
    print("log-gamma against mpmath.loggamma (40 digits), %d points" % count)
    print("  domain            peak relative error   at x")
    for (name, *_), (err, x) in zip(DOMAINS, peaks):
        print("  %-17s %-21s %r" % (name, mpmath.nstr(err, 2), x))


if __name__ == "__main__":
    main()
