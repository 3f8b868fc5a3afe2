#!/usr/bin/env python3
"""Expected values for the far-tail tests (tests/far_tail_test.cpp), computed with mpmath,
whose numbers have unbounded exponents: one-dimensional Gaussian groups (covariance v,
stored inverse 1/v), where the module's double-precision log-densities are replayed here
operation for operation (Python floats are IEEE doubles), and the mixing is done at 100
bits to nearest as the module defines it: e^l rounded to 100 bits (evaluated at 600 bits
and checked to be far from a halfway point), products, sums and quotients at 100 bits,
ln of the likelihood total rounded to 100 bits and then to a double. Doubles are taken
from the exact 100-bit values through fractions, so that subnormal results round once.

Run: python3 tests/tools/derive_far_tail_values.py
"""
from fractions import Fraction
import math

import mpmath
from mpmath import mp, mpf

LOG_TWO_PI = 1.837877066409345


def log_density(x, mean, v, inv):
    """The Gaussian unit in 1-D, as the module computes it in doubles."""
    d = x - mean
    p = 0.0 + inv * d
    m = 0.0 + d * p
    L = 0.0 + math.log(v)  # dsyevd returns the 1 x 1 matrix's entry itself
    lead = -0.5 * 1.0 * LOG_TWO_PI - 0.5 * L
    return lead - 0.5 * m


def round100(value):
    with mp.workprec(100):
        return +value


def exp100(l):
    with mp.workprec(700):
        exact = mpmath.exp(mpf(l))
        # the distance to the nearest halfway point between 100-bit numbers, in 100-bit places
        man, _ = mpmath.frexp(exact)  # exact = man 2^e, man in [1/2, 1)
        scaled = man * mpf(2) ** 101
        frac = scaled - 2 * mpmath.floor(scaled / 2)  # in [0, 2): 1 is a halfway point
        assert abs(frac - 1) > mpf(2) ** -150, "too close to a halfway point to trust"
    return round100(exact)


def to_double(value):
    """The double nearest to a 100-bit value (through an exact fraction: rounded once)."""
    sign, man, exp, bc = value._mpf_
    if man == 0:
        return -0.0 if sign else 0.0
    if exp + bc < -1100:  # below a quarter of the smallest subnormal
        return -0.0 if sign else 0.0
    if exp + bc > 1100:
        return -math.inf if sign else math.inf
    magnitude = float(Fraction(man) * Fraction(2) ** exp)
    return -magnitude if sign else magnitude


def log100_to_double(total):
    sign, man, exp, bc = total._mpf_
    with mp.workprec(abs(exp + bc).bit_length() + 700):
        y = mpmath.log(total)
    return to_double(round100(y))


def mixture(x, weights, groups):
    """One unit per group: ll, unit posteriors. groups: (mean, v, inv)."""
    mp.prec = 100
    f = [exp100(log_density(x, *g)) for g in groups]
    b = [round100(mpf(w) * fk) for w, fk in zip(weights, f)]
    T = mpf(0)
    for bk in b:
        T = round100(T + bk)
    post = [to_double(round100(bk / T)) for bk in b]
    lik = mpf(0)
    for w, fk in zip(weights, f):
        if w > 0:  # S_g = w, the renormalised weight w / S_g = 1
            lik = round100(lik + round100(mpf(w) * round100(mpf(w / w) * fk)))
    return log100_to_double(lik), post


# Where group 0's log-density is -744261108: 10 above the log of 2^(1 - 2^30), the
# smallest positive number of MPFR's default exponent range; a mean 0.000311 away moves
# the other group's by 24, to 14 below it (or 14 above, for the other sign).
EDGE = math.sqrt(2 * (744261108 - 0.5 * LOG_TWO_PI))

CASES = [
    ("one unit at 4e4 standard deviations", 4e4, [1.0], [(0.0, 1.0, 1.0)]),
    ("two groups astride the old floor, group 0 inside", EDGE, [0.75, 0.5],
     [(0.0, 1.0, 1.0), (-0.000311, 1.0, 1.0)]),
    ("two groups astride the old floor, group 0 outside", EDGE, [0.5, 0.75],
     [(-0.000311, 1.0, 1.0), (0.0, 1.0, 1.0)]),
    ("two groups at 1e100", 1e100, [0.25, 0.75], [(0.0, 1.0, 1.0), (0.0, 4.0, 0.25)]),
    ("one unit at 1e150", 1e150, [0.5], [(0.0, 1.0, 1.0)]),
]

if __name__ == "__main__":
    for name, x, weights, groups in CASES:
        ll, post = mixture(x, weights, groups)
        ls = [log_density(x, *g) for g in groups]
        print(f"// {name}: log-densities {', '.join(repr(l) for l in ls)}")
        print(f"    {{{x!r}, {ll!r}, {{{', '.join(repr(p) for p in post)}}}}},")
