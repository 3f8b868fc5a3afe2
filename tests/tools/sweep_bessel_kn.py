#!/usr/bin/env python3
"""Measures the accuracy of BesselKN (special/bessel_kn.cpp) against mpmath.

The module's algorithm is evaluated by its literal re-implementation in Python floats
(bessel_kn in derive_unit_catalogue_values.py: the same constants and order of
operations, so the same bits), and compared with K_n(x) at 40 significant digits:
mpmath.besselk for K_0 and K_1, and the exact recurrence K_(n+1) = K_(n-1) + (2n/x) K_n
for the higher orders (all its terms are positive, so it loses nothing; checked against
mpmath.besselk at a few points). Prints the peak relative error of each domain of the
header's ACCURACY table, and where it occurs, over n = 0 .. 31 and
  - a geometric grid of 25 points per decade from 1e-300 up (x = 1e-300 * 10^(j/25));
  - every x = 8 + k/20 up to 30, and every x = 9 + k/1000 up to 9.55, where the
    ascending series is least accurate, plus the double just above 9.55;
  - x = 700, 702, 704, ..., 708, 709, 709.5 and ln(DBL_MAX) = 709.782712893384, the
    largest argument with a computed value (from about 704 on the value is subnormal).
Arguments the module refuses ("Overflow in BesselKN") are left out, and so are those
where K_n(x) itself exceeds the largest double (the result may then be +inf); both are
counted. Subnormal results are reported apart. Also prints, for 2 < x <= 9.55, the peak
of each order.

Run: /usr/bin/python3 tests/tools/sweep_bessel_kn.py   (a few minutes; needs mpmath)
"""
import math
import os
import sys

import mpmath

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from derive_unit_catalogue_values import DMAX, BesselOverflow, bessel_kn  # noqa: E402

mpmath.mp.dps = 40
ORDERS = range(32)
SMALLEST_NORMAL = 2.2250738585072014e-308

LN_DMAX = 709.782712893384
DOMAINS = [  # (name, orders, lower (excluded), upper (included)); normal results only
    ("0 < x <= 2", range(0, 32), 0.0, 2.0),
    ("2 < x <= 9.55", range(0, 13), 2.0, 9.55),
    ("2 < x <= 9.55", range(13, 32), 2.0, 9.55),
    ("9.55 < x <= 15", range(0, 32), 9.55, 15.0),
    ("15 < x <= 709.78", range(0, 32), 15.0, LN_DMAX),
]


def grid():
    xs = {1e-300 * 10.0 ** (j / 25.0) for j in range(0, 25 * 303)}
    xs = {x for x in xs if x <= 700.0}
    xs.update(8.0 + k / 20.0 for k in range(0, 441))
    xs.update(9.0 + k / 1000.0 for k in range(0, 551))
    xs.add(math.nextafter(9.55, math.inf))
    xs.update((700.0, 702.0, 704.0, 705.0, 706.0, 707.0, 708.0, 709.0, 709.5, LN_DMAX))
    return sorted(xs)


def exact_orders(x):
    """K_0(x) .. K_31(x) at 40 digits."""
    xm = mpmath.mpf(x)
    k = [mpmath.besselk(0, xm), mpmath.besselk(1, xm)]
    for n in range(1, 31):
        k.append(k[n - 1] + 2 * n / xm * k[n])
    return k


def check_recurrence():
    for n, x in ((2, 0.5), (12, 5.0), (31, 9.5), (31, 1e-3), (20, 100.0)):
        xm = mpmath.mpf(x)
        direct = mpmath.besselk(n, xm)
        assert abs(exact_orders(x)[n] / direct - 1) < mpmath.mpf(10) ** -30, (n, x)


def main():
    check_recurrence()
    xs = grid()
    peaks = [(mpmath.mpf(0), None) for _ in DOMAINS]
    order_peaks = {n: (mpmath.mpf(0), None) for n in ORDERS}
    refused = beyond_range = 0
    subnormal_peak = (mpmath.mpf(0), None)
    subnormal_from = None
    for x in xs:
        exact = exact_orders(x)
        for n in ORDERS:
            try:
                value = bessel_kn(n, x)
            except BesselOverflow:
                refused += 1
                continue
            if exact[n] > DMAX:
                beyond_range += 1
                continue
            err = abs((mpmath.mpf(value) - exact[n]) / exact[n])
            if value < SMALLEST_NORMAL:
                subnormal_from = x if subnormal_from is None else min(subnormal_from, x)
                if err > subnormal_peak[0]:
                    subnormal_peak = (err, (n, x))
                continue
            for d, (_, orders, lo, hi) in enumerate(DOMAINS):
                if n in orders and lo < x <= hi and err > peaks[d][0]:
                    peaks[d] = (err, (n, x))
            if 2.0 < x <= 9.55 and err > order_peaks[n][0]:
                order_peaks[n] = (err, x)
    print("BesselKN against K_n at 40 digits, n = 0..31, %d arguments x" % len(xs))
    print("left out: %d refused, %d with K_n(x) beyond the largest double" % (refused, beyond_range))
    print("  domain            n        peak relative error   at (n, x)")
    for (name, orders, _, _), (err, where) in zip(DOMAINS, peaks):
        print("  %-17s %-8s %-21s %r" % (name, "%d..%d" % (orders[0], orders[-1]), mpmath.nstr(err, 2), where))
    print("peak of each order over 2 < x <= 9.55:")
    for n in ORDERS:
        err, x = order_peaks[n]
        print("  n = %2d: %-8s at x = %r" % (n, mpmath.nstr(err, 2), x))
    print("subnormal results (from x = %r on): peak relative error %s at (n, x) = %r" % (
        subnormal_from, mpmath.nstr(subnormal_peak[0], 2), subnormal_peak[1]))


if __name__ == "__main__":
    main()
