#!/usr/bin/env python3
"""Derives the expected values of the evaluator's tests, tests/sample_loop_test.cpp and
tests/mixture_values_test.cpp.

Two independent sources, neither of which runs the module:

1. Python floats (IEEE doubles with the same + - * /; math.log calls the same C
   library) for the double-precision steps whose bits the tests pin down: the squared
   Mahalanobis distance d'(Q d) and the Gaussian log-density
       -0.5 * D * LogTwoPi - 0.5 * L - 0.5 * m
   evaluated left to right with LogTwoPi = 1.837877066409345, and the double-rounded
   left-to-right sum of the sample loop.
2. Closed forms with mpmath at high precision (mixture log-likelihoods, posteriors,
   Kotz unit), rounded to the nearest double at the end.

For a mixture with one unit of weight 1 the 100-bit exp/log round trip returns the
double log-density unchanged: exp(l) carries a relative error <= 2^-100, so
log(exp(l)) = l + e with |e| <= 2^-100 (plus the 100-bit rounding of the log,
<= 2^-100 |l|), far below half a double ulp of l for |l| >= 2^-40. round_trip() checks
it for every value used.

Run: python3 tests/tools/derive_evaluator_values.py
"""
import math
from fractions import Fraction

import mpmath
from mpmath import mp, mpf

LOG_TWO_PI = 1.837877066409345  # the module's constant, as a double


def gaussian(m, D, L):
    return -0.5 * D * LOG_TWO_PI - 0.5 * L - 0.5 * m


def dbl(x):
    """Nearest double to an mpmath number (round to nearest even at 53 bits)."""
    with mp.workprec(53):
        return float(+x)


def round_trip(l):
    with mp.workprec(100):
        t = mpmath.exp(mpf(l))
        r = mpmath.log(t)
    return dbl(r) == l


def show(name, values):
    print(name + " = {" + ", ".join(repr(v) for v in values) + "};")


def maha_exact(Q, d):
    """d'(Q d) as an exact fraction; Q column-major D x D."""
    D = len(d)
    p = [sum(Fraction(Q[r + k * D]) * Fraction(d[k]) for k in range(D)) for r in range(D)]
    return sum(Fraction(d[r]) * p[r] for r in range(D))


def mixture(pis, logs):
    """ll and unit posteriors of weights pis with log-densities logs (mpmath values)."""
    terms = [mpf(p) * mpmath.exp(l) for p, l in zip(pis, logs)]
    total = mpmath.fsum(terms)
    return mpmath.log(total), [t / total for t in terms]


mp.dps = 60

# --- 1. Sample loop: D = 1, one group N(0, 1), one unit of weight 1. ---
print("// sample loop")
xs = [0.3, 0.7, 1.5, 0.05]
lls = [gaussian(x * x, 1.0, 0.0) for x in xs]
assert all(round_trip(l) for l in lls)
fwd = 0.0
for l in lls:
    fwd += l
rev = 0.0
for l in reversed(lls):
    rev += l
pair = (lls[0] + lls[1]) + (lls[2] + lls[3])
show("loop_ll", lls)
print("loop_nll =", repr(-(fwd / 4)), "; // reverse:", repr(-(rev / 4)), "exact sum:",
      repr(-(math.fsum(lls) / 4)), "pairwise:", repr(-(pair / 4)))
assert -(fwd / 4) != -(rev / 4) and -(fwd / 4) != -(math.fsum(lls) / 4)
assert -(fwd / 4) != -(pair / 4)
one = gaussian(0.7 * 0.7, 1.0, 0.0)
assert round_trip(one)
print("single_ll =", repr(one), ";")

# --- 2. Gaussian groups against closed forms. ---
print("// 1-D, three groups")
means, var, Q, pis = [0.0, 1.5, -2.0], [1.0, 4.0, 0.25], [1.0, 0.25, 4.0], [0.5, 0.3, 0.2]
C2 = mpf(LOG_TWO_PI)
for x in [0.5, -1.0, 3.0]:
    ms = [maha_exact([q], [x - mu]) for q, mu in zip(Q, means)]
    logs = [-C2 / 2 - mpmath.log(v) / 2 - mpf(m.numerator) / m.denominator / 2 for v, m in zip(var, ms)]
    ll, post = mixture(pis, logs)
    print("x =", x, "maha", [str(m) for m in ms], "ll", repr(dbl(ll)), "post", [repr(dbl(p)) for p in post])

print("// 2-D, two groups")
groups = [((0.0, 0.0), [3.0, 1.0, 1.0, 1.0], [0.5, -0.5, -0.5, 1.5], mpf(2)),
          ((1.0, -1.0), [2.0, 0.0, 0.0, 0.5], [0.5, 0.0, 0.0, 2.0], mpf(1))]
pis = [0.25, 0.75]
for x in [(1.0, 2.0), (0.5, -0.5), (-3.0, 4.0)]:
    ms = [maha_exact(Qg, [x[0] - mu[0], x[1] - mu[1]]) for mu, _, Qg, _ in groups]
    logs = [-C2 - mpmath.log(det) / 2 - mpf(m.numerator) / m.denominator / 2
            for (_, _, _, det), m in zip(groups, ms)]
    ll, post = mixture(pis, logs)
    print("x =", x, "maha", [str(m) for m in ms], "ll", repr(dbl(ll)), "post", [repr(dbl(p)) for p in post])

print("// 2-D, Gaussian and Kotz units (c = 2), two groups")
# Kotz unit in D = 2: density m^(-1/2) exp(-sqrt(m)) / (2 pi |C|^(1/2)) (true pi).
groups = [((0.0, 0.0), [1.0, 0.0, 0.0, 1.0], mpf(1)),
          ((1.0, 1.0), [0.5, -0.5, -0.5, 1.5], mpf(2))]
pis = [0.1, 0.2, 0.3, 0.4]  # unit u of group g at u + 2 g
for x in [(1.0, 0.5), (2.0, -1.0)]:
    logs = []
    ms = []
    for mu, Qg, det in groups:
        m = maha_exact(Qg, [x[0] - mu[0], x[1] - mu[1]])
        ms.append(m)
        mm = mpf(m.numerator) / m.denominator
        logs.append(-2 * mpmath.log(2 * mpmath.pi) / 2 - mpmath.log(det) / 2 - mm / 2)
        logs.append(-mpmath.log(2 * mpmath.pi) - mpmath.log(det) / 2 - mpmath.log(mm) / 2 - mpmath.sqrt(mm))
    ll, post = mixture(pis, logs)
    print("x =", x, "maha", [str(m) for m in ms], "ll", repr(dbl(ll)),
          "unit post", [repr(dbl(p)) for p in post],
          "group post", [repr(dbl(post[0] + post[1])), repr(dbl(post[2] + post[3]))])

print("// 1 x 1 covariance [a], sample at the mean")
for a in [7.5, 1e-300, 1e300, 0.5]:
    exact = -mpf(LOG_TWO_PI) / 2 - mpmath.log(mpf(a)) / 2
    print("a =", repr(a), "ll", repr(dbl(exact)))

print("// Q as stored, C = I and C = 4 I")
for C, Qs, x in [([1.0, 0.0, 0.0, 1.0], [1.0, 0.0, 2.0, 1.0], (1.0, 3.0)),
                 ([4.0, 0.0, 0.0, 4.0], [1.0, 0.0, 0.0, 1.0], (1.0, 3.0))]:
    m = maha_exact(Qs, list(x))
    L = math.log(C[0]) + math.log(C[3])
    print("C", C, "Q", Qs, "maha", m, "ll", repr(gaussian(float(m), 2.0, L)),
          "closed", repr(dbl(-mpf(LOG_TWO_PI) - mpmath.log(mpf(C[0]) * C[3]) / 2 - mpf(float(m)) / 2)))

print("// log-determinant of diag(0.3, 11, 1.5) summed largest eigenvalue first, sample at the mean")
ls = [math.log(w) for w in (11.0, 1.5, 0.3)]
L_desc = ((0.0 + ls[0]) + ls[1]) + ls[2]
L_asc = ((0.0 + ls[2]) + ls[1]) + ls[0]
print("ll", repr(gaussian(0.0, 3.0, L_desc)), "(ascending order would give", repr(gaussian(0.0, 3.0, L_asc)) + ")")
assert round_trip(gaussian(0.0, 3.0, L_desc))

# --- 3. Densities far below the double range. ---
print("// equal log-densities, weights 0.1 0.25 0.5 0.125")
pis = [0.1, 0.25, 0.5, 0.125]
S = mpmath.fsum(mpf(p) for p in pis)
for x in [44.0, 64.0]:
    l = gaussian(x * x, 1.0, 0.0)
    print("x =", x, "l", repr(l), "exp(l) in double", math.exp(l), "ll", repr(dbl(mpf(l) + mpmath.log(S))),
          "post", [repr(dbl(mpf(p) / S)) for p in pis])

print("// three groups at distances 50, 40, 70")
means, pis = [0.0, 10.0, -20.0], [0.2, 0.3, 0.5]
ls = [gaussian((50.0 - mu) ** 2, 1.0, 0.0) for mu in means]
ll, post = mixture(pis, [mpf(l) for l in ls])
print("l", [repr(l) for l in ls], "ll", repr(dbl(ll)), "post", [repr(dbl(p)) for p in post])

print("// deepest: MPFR's smallest positive number is 2^(-2^30), log =",
      mpmath.nstr(-(2 ** 30) * mpmath.log(2), 15))
for x in [37000.0, 40000.0]:
    l = gaussian(x * x, 1.0, 0.0)
    print("x =", x, "l", repr(l), "exact ll (weights 0.75, 0.5)", repr(dbl(mpf(l) + mpmath.log(mpf(1.25)))),
          "representable" if l > -(2 ** 30) * mpmath.log(2) else "below the extended range: density 0, ll -inf")

# --- 4. Degenerate weights. ---
print("// negative weight sum in group 1")
means, var, Q, pis = [0.0, 1.0, -1.0], [1.0, 2.0, 0.5], [1.0, 0.5, 2.0], [0.5, -0.25, 0.75]
x = 0.25
logs = [-C2 / 2 - mpmath.log(v) / 2 - (mpf(x) - mu) ** 2 * q / 2 for mu, v, q in zip(means, var, Q)]
terms = [mpf(p) * mpmath.exp(l) for p, l in zip(pis, logs)]
total = mpmath.fsum(terms)
print("post", [repr(dbl(t / total)) for t in terms],
      "ll (groups 0 and 2)", repr(dbl(mpmath.log(terms[0] + terms[2]))))
print("// zero-weight group: groups 0 and 2 of N(0,1), N(2,1), weights 0.6, 0.4, x = 0.75")
logs = [-C2 / 2 - (mpf(0.75) - mu) ** 2 / 2 for mu in [0.0, 2.0]]
ll, post = mixture([0.6, 0.4], logs)
print("ll", repr(dbl(ll)), "post", [repr(dbl(p)) for p in post])

# --- Other literals. ---
print("// D*D workspace: 2D^2 + 6D + 1 for D = 32766, 32767:",
      [2 * D * D + 6 * D + 1 for D in (32766, 32767)], "INT32_MAX", 2 ** 31 - 1)
print("// Pi products:", 46340 * 46341, 46341 * 46341, 65536 * 65536)
print("// c = 0, D = 66: maha of x = (1, 2, ..., 66) - 0.5 under Q = I, mean 0:",
      sum((i - 0.5) ** 2 for i in range(1, 67)), "under Q = 2 I, mean 0.5:",
      sum(2 * (i - 1.0) ** 2 for i in range(1, 67)))
print("// zero eigenvalue: regular group's log-density at x = 0.5, N(0,1):",
      repr(gaussian(0.25, 1.0, 0.0)))
print("// sample loop helpers: N(0, 1) at 0.7:", repr(gaussian(0.7 * 0.7, 1.0, 0.0)))
