#!/usr/bin/env python3
"""Derives expected values of tests/special_test.cpp.

1. LogGamma, exact bits for x >= 12 (Stirling's series, with the correction up to 510000
   and without it above): the literal re-implementation log_gamma of
   derive_unit_catalogue_values.py in Python floats. Python floats are IEEE doubles with
   the same + - * /, and math.log calls the same C library as the module, so these are the
   bits the module must produce. Each value is also compared with mpmath.loggamma, as a
   check that the re-implementation is the documented algorithm.

2. BesselKN, the overflow guards of the ascending series for n >= 2 (finite_sum in
   derive_unit_catalogue_values.py, a replica of the finite sum and its four guards in
   IEEE doubles). Let w = 2/x, P = w^n built by repeated products, S half the finite sum
   (about (n-1)!/2 for tiny x). Guard 1 (|S| > DBL_MAX - |T|), guard 2 (w > 1 and
   DBL_MAX/w < P, before P = P*w), guard 3 (P > 1 and DBL_MAX/P < |S|) and guard 4
   (|S| > 1 and DBL_MAX/|S| < P). For every order 2..31 the script
   - finds the refusal threshold by bisection over doubles: the last refused x and the
     next double, which is accepted, and the guard that fires first at the refused one;
   - checks that the doubles just above the accepted one are accepted, and that each of
     the BACKUP doubles below the refused one is refused, still refused with guard 2 left
     out, and still refused with guard 3 left out (the guards back each other up), and
     which guards fire first there (guard 1 never does: every term and partial sum of the
     finite sum is at most (n-1)! e^(x^2/4) < 3e42 for x <= 9.55, so DBL_MAX - |T| rounds
     to DBL_MAX);
   - gives K_n at the accepted x as a fraction of DBL_MAX (mpmath.besselk, 50 digits);
   - for n >= 4, lists the doubles P at which guard 4 would fire but guard 3 would not
     (fl(DBL_MAX/|S|) < P and fl(DBL_MAX/P) >= |S|, S taken at the threshold), and says
     whether any of them is the n-fold product of a double w, so whether guard 4 can
     ever be the first to fire.

Run: /usr/bin/python3 tests/tools/derive_special_values.py   (about a minute; needs mpmath)
"""
import math
import os
import struct
import sys

import mpmath

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from derive_unit_catalogue_values import DMAX, BesselOverflow, finite_sum, log_gamma  # noqa: E402

BACKUP = 20000


def key(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def from_key(k):
    return struct.unpack("<d", struct.pack("<q", k))[0]


# ---------------------------------------------------------------- log-gamma, x >= 12
LOG_GAMMA_POINTS = [
    12.0, 12.5, 40.0, 1000.0, 123456.789, math.nextafter(510000.0, 0.0), 510000.0,
    math.nextafter(510000.0, math.inf), 510001.0, 1e6, 1e10, 1e15, 2.0 ** 53 + 2.0, 1e29,
    math.nextafter(1e30, 0.0),
]


def log_gamma_table():
    print("// ---- LogGamma bits for x >= 12 {x, value}; [relative difference from mpmath]")
    mpmath.mp.dps = 40
    for x in LOG_GAMMA_POINTS:
        value = log_gamma(x)
        diff = abs(mpmath.mpf(value) / mpmath.loggamma(mpmath.mpf(x)) - 1)
        assert diff < (3e-14 if x > 510000.0 else 1e-15), x
        print("      {%r, %r},  // [%s]" % (x, value, mpmath.nstr(diff, 2)))


# ---------------------------------------------------------------- BesselKN guards
def first_guard(n, x, skip=()):
    """The guard that refuses x first (0 when x is accepted)."""
    try:
        finite_sum(n, x, skip)
    except BesselOverflow as e:
        return e.guard
    return 0


def threshold(n):
    """(last refused double, next double) for order n; bisection over the bit patterns."""
    lo, hi = key(1e-300), key(1.0)
    assert first_guard(n, from_key(lo)) and not first_guard(n, from_key(hi))
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if first_guard(n, from_key(mid)):
            lo = mid
        else:
            hi = mid
    return from_key(lo), from_key(hi)


def repeated_product(w, n):
    p = w
    for _ in range(n - 1):
        p = p * w
    return p


def is_power(P, n):
    """Whether some double w has repeated_product(w, n) == P (the product is monotone in w)."""
    guess = key(P ** (1.0 / n))
    lo, hi = guess - 10 ** 6, guess + 10 ** 6
    assert repeated_product(from_key(lo), n) < P < repeated_product(from_key(hi), n)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if repeated_product(from_key(mid), n) < P:
            lo = mid
        else:
            hi = mid
    return repeated_product(from_key(hi), n) == P


def guard4_window(S):
    """Doubles P with guard 4 on and guard 3 off for half-sum S."""
    P = math.nextafter(DMAX / S, math.inf)
    window = []
    while DMAX / P >= S:
        window.append(P)
        P = math.nextafter(P, math.inf)
    return window


def bessel_guard_table():
    mpmath.mp.dps = 50
    print("// ---- BesselKN guard thresholds {n, refused, accepted, K_n(accepted) / DBL_MAX, first guard}")
    windows = []
    backup_guards = set()
    for n in range(2, 32):
        refused, accepted = threshold(n)
        guard = first_guard(n, refused)
        x = accepted
        for _ in range(1000):
            assert not first_guard(n, x), (n, x)
            x = math.nextafter(x, math.inf)
        k = key(refused)
        for i in range(BACKUP):
            x = from_key(k - i)
            g = first_guard(n, x)
            assert g and first_guard(n, x, skip=(2,)) and first_guard(n, x, skip=(3,)), (n, x)
            backup_guards.add(g)
        ratio = mpmath.besselk(n, mpmath.mpf(accepted)) / mpmath.mpf(DMAX)
        with mpmath.mp.workprec(53):
            ratio = float(+ratio)  # the nearest double
        print("      {%d, %r, %r, %r, \"guard %d\"}," % (n, refused, accepted, ratio, guard))
        if n >= 4:
            _, _, S = finite_sum(n, accepted)
            for P in guard4_window(abs(S)):
                windows.append((n, P, is_power(P, n)))
    print("// every one of the %d doubles below each refused x is refused, also without guard 2, also"
          " without guard 3; first guards seen there: %s" % (BACKUP, sorted(backup_guards)))
    print("// guard 4 on and guard 3 off (n >= 4, S at the threshold):")
    for n, P, power in windows:
        print("//   n = %d: P = %r, %s" % (n, P, "an n-fold product" if power else "no n-fold product of a double"))


if __name__ == "__main__":
    log_gamma_table()
    bessel_guard_table()
