#!/usr/bin/env python3
"""Derives the expected values of tests/unit_catalogue_test.cpp.

Three independent sources, each printed as a C++ initialiser list for the test:

1. A literal re-implementation, in Python floats, of the unit formulas, of log-gamma
   (algorithm AS 245) and of BesselKN, with the same constants and the same order of
   operations. Python floats are IEEE doubles with the same + - * / and sqrt, and
   math.log / math.exp / math.pow call the same C library as the module, so these are
   the exact bits the module must produce ("bits" tables). The Laplace unit is written
   here in its plain form, (e^L)^(1/D), for inputs where e^L and m*g*(g/2) are normal
   doubles.
2. Closed forms evaluated with mpmath at 50 digits ("closed" tables): the Gaussian,
   Kotz (radius ~ Gamma(D - 1, rate sqrt(D - 1))), Laplace (Bessel K of the exact
   order), Student t (textbook density with scale C (nu - 2) / nu), uniform (minus the
   log-volume of the ellipsoid) and cone (kappa (R - r), kappa from its normalisation).
   The printed difference from source 1 justifies the tolerances of the test.
3. Normalisation and second moment: the literal unit densities (source 1) are integrated
   with mpmath.quad over the radius; every unit must integrate to one, and the units
   whose covariance is C must have E[m] = D. Nothing is used by the test: the script
   fails if a check is off by more than 1e-8 relative (the log-gamma approximation
   itself is good to about 1e-9 relative, and every normalising constant carries it).

Run: python3 tests/tools/derive_unit_catalogue_values.py > /tmp/values.txt
Needs mpmath. Takes a few seconds.
"""
import math
import sys

import mpmath

LOG_TWO_PI = 1.837877066409345
LOG_PI = 1.1447298858494
LOG_TWO = 0.693147180559945
OUTSIDE = -500.0

DOF = [2.01, 1000, 5, 100, 10, 50, 20, 500, 40, 30, 3, 4, 6,
       7, 8, 9, 15, 25, 35, 45, 200, 300, 400, 600, 700]
RADIUS_SQ = [1.0, 3.0, 0.5, 6.0, 0.25, 75.0, 0.125, 10.0, 0.1, 1.5, 0.75, 40.0, 0.2,
             15.0, 0.3, 30.0, 0.8, 0.01, 100.0, 0.05, 20.0, 0.02, 50.0, 0.0001, 1000.0]

INF = float("inf")
NAN = float("nan")


# C-library semantics for the few cases where Python raises instead.
def log(x):
    if x != x:
        return NAN
    if x == 0.0:
        return -INF
    if x < 0.0:
        return NAN
    return math.log(x)


def exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def sqrt(x):
    if x != x or x < 0.0:
        return NAN
    return math.sqrt(x)


# ---------------------------------------------------------------- log-gamma (AS 245)
def log_gamma(x):
    if x >= 1e30:
        return 0.0
    if x <= 0.0:
        return 0.0
    if x < 1.5:
        if x < 0.5:
            v = -log(x)
            y = x + 1.0
            if y == 1.0:
                return v
            mult = x
        else:
            v = 0.0
            y = x
            mult = (x - 0.5) - 0.5
        n1 = (((3.13060547623 * y + 11.1667541262) * y - 21.9698958928) * y
              - 24.4387534237) * y - 2.66685511495
        d1 = (((y + 15.234687407) * y + 31.4690115749) * y + 11.9400905721) * y \
            + 0.607771387771
        return v + (mult * n1) / d1
    if x < 4.0:
        n2 = (((4.16438922228 * x + 78.6994924154) * x + 137.519416416) * x
              - 142.046296688) * x - 78.3359299449
        d2 = (((x + 43.3400022514) * x + 263.505074721) * x + 313.399215894) * x \
            + 47.066876606
        return (n2 * ((x - 1.0) - 1.0)) / d2
    if x < 12.0:
        n3 = (((-2296.6072978 * x - 40262.1119975) * x + 27464.7644705) * x
              + 230661.510616) * x - 212159.572323
        d3 = (((x - 570.691009324) * x - 24235.7409629) * x - 146025.937511) * x \
            - 116328.495004
        return n3 / d3
    lx = log(x)
    v = x * (lx - 1.0) - 0.5 * lx + 0.918938533204673
    if x > 510000.0:
        return v
    r = 1.0 / x
    u = r * r
    n4 = (0.0692910599291889 * u + 0.4917317610505968) * u + 0.279195317918525
    d4 = (u + 6.012459259764103) * u + 3.350343815022304
    return v + (r * n4) / d4


# ---------------------------------------------------------------- BesselKN
DMAX = 1.7976931348623157e308
EPS = 2.220446049250313e-16
EULER = 0.5772156649015329
PI = 3.141592653589793


class BesselOverflow(Exception):
    """A refusal "Overflow in BesselKN"; `guard` is the guard of the ascending series that
    fired (1 to 4, numbered in the order of the code), 0 for an order beyond 31."""

    def __init__(self, guard=0):
        super().__init__("Overflow in BesselKN")
        self.guard = guard


def finite_sum(n, x, skip=()):
    """The finite sum of the ascending series, for 2 <= n <= 31 and 0 < x <= 9.55, with
    its four overflow guards: returns (A, P, S), P = (2/x)^n built by repeated products,
    S half the finite sum and A = P*S, or raises BesselOverflow(g) for the first guard g
    that fires. Guards whose numbers are in `skip` are left out."""
    nd = float(n)
    z = (0.25 * x) * x
    w = 2.0 / x
    f = 1.0
    r = 1.0
    for _ in range(n - 1):
        r = r + 1.0
        f = f * r
    q = f / nd
    g = 1.0
    y = 1.0
    s = q
    p = w
    for i in range(1, n):
        q = q / (nd - i)
        g = g * i
        y = y * (-z)
        t = (y * q) / g
        s = s + t
        if 1 not in skip and abs(s) > DMAX - abs(t):
            raise BesselOverflow(1)
        if 2 not in skip and w > 1.0 and DMAX / w < p:
            raise BesselOverflow(2)
        p = p * w
    s = 0.5 * s
    if 3 not in skip and p > 1.0 and DMAX / p < abs(s):
        raise BesselOverflow(3)
    if 4 not in skip and abs(s) > 1.0 and DMAX / abs(s) < p:
        raise BesselOverflow(4)
    return p * s, p, s


def bessel_kn(n, x):
    n = abs(n)
    if n > 31:
        raise BesselOverflow()
    if x <= 0.0:
        raise ValueError("Domain error in BesselKN")
    nd = float(n)
    if x <= 9.55:
        z = (0.25 * x) * x
        w = 2.0 / x
        a = 0.0
        f = 1.0
        p = 1.0
        h = 0.0
        if n >= 1:
            h = -EULER
            r = 1.0
            for _ in range(n - 1):
                h = h + 1.0 / r
                r = r + 1.0
                f = f * r
            p = w
            if n == 1:
                a = 1.0 / x
            if n >= 2:
                a, p, _ = finite_sum(n, x)
        ell = 2.0 * log(0.5 * x)
        u = -EULER
        if n == 0:
            v = -EULER
            t = 1.0
        else:
            v = h + 1.0 / nd
            t = 1.0 / f
        s = (u + v - ell) * t
        k = 1.0
        while True:
            t = t * (z / (k * (k + nd)))
            u = u + 1.0 / k
            v = v + 1.0 / (k + nd)
            s = s + (u + v - ell) * t
            k = k + 1.0
            if abs(t / s) <= EPS:
                break
        s = 0.5 * s / p
        if n % 2 == 1:
            s = -s
        return a + s
    if x > log(DMAX):
        return 0.0
    mu = (4.0 * nd) * nd
    y = 8.0 * x
    m = 1.0
    d = 1.0
    t = 1.0
    s = 1.0
    prev = DMAX
    i = 0
    while True:
        t = (t * (mu - m * m)) / (d * y)
        if i >= n and abs(t) > prev:
            break
        prev = abs(t)
        s = s + t
        d = d + 1.0
        m = m + 2.0
        i = i + 1
        if abs(t / s) <= EPS:
            break
    return (exp(-x) * sqrt(PI / (x + x))) * s


# ---------------------------------------------------------------- the unit formulas
def gaussian(m, D, L):
    return -0.5 * D * LOG_TWO_PI - 0.5 * L - 0.5 * m


def kotz(m, D, L):
    a = D - 1.0
    h = D / 2.0
    r = 0.0
    r += h * log(a)
    r += log_gamma(h)
    r -= log_gamma(D)
    r -= 0.5 * L
    r -= h * LOG_PI
    r += log(sqrt(a))
    r -= sqrt(a * m)
    r -= log(2.0 * sqrt(m))
    return r


def laplace_plain(m, D, L):
    if not D >= 6.0:
        return OUTSIDE
    if not m > 0.0:
        return OUTSIDE
    g = math.pow(exp(L), 1.0 / D)
    h = D / 2.0
    nu = h - 1.0
    order = int(nu)  # truncation toward zero
    k = bessel_kn(order, sqrt(m + m))
    r = LOG_TWO - h * LOG_TWO_PI
    r -= log(g)
    r += log(k)
    r -= nu * log(sqrt(m * g * (g * 0.5)))
    return r


def student_t(nu, m, D, L):
    r = 0.0
    r += log_gamma(0.5 * D + 0.5 * nu)
    r -= log_gamma(0.5 * nu)
    r -= 0.5 * L
    r -= (log(nu - 2.0) + LOG_PI) * (0.5 * D)
    r -= log(m / (nu - 2.0) + 1.0) * ((nu + D) * 0.5)
    return r


def uniform(B, m, D, L):
    if not m < B:
        return OUTSIDE
    return log_gamma(0.5 * D + 1.0) - ((log(B) + LOG_PI) * (0.5 * D) + 0.5 * L)


def cone(B, m, D, L):
    if not m < B:
        return OUTSIDE
    R = sqrt(B)
    rm = sqrt(m)
    r = 0.0
    r += log_gamma(0.5 * D)
    r -= LOG_TWO
    r -= 0.5 * L
    r -= (0.5 * D) * LOG_PI
    r -= (D + 1.0) * log(R)
    r -= log(1.0 / D - 1.0 / (D + 1.0))
    r += log(abs(R - rm))
    return r


def unit(u, m, D, L):
    if u == 0:
        return gaussian(m, D, L)
    if u == 1:
        return kotz(m, D, L)
    if u == 2:
        return laplace_plain(m, D, L)
    k, fam = divmod(u - 3, 3)
    if fam == 0:
        return student_t(DOF[k], m, D, L)
    if fam == 1:
        return uniform(RADIUS_SQ[k], m, D, L)
    return cone(RADIUS_SQ[k], m, D, L)


# ---------------------------------------------------------------- closed forms (mpmath)
mpmath.mp.dps = 50
mpf = mpmath.mpf


def closed(u, m, D, L):
    """Log-density from the textbook form of each law, at 50 digits."""
    m, D, L = mpf(m), mpf(D), mpf(L)
    pi = mpmath.pi
    if u == 0:
        return -D / 2 * mpmath.log(2 * pi) - L / 2 - m / 2
    if u == 1:
        # Radius rho = sqrt(m) ~ Gamma(shape D - 1, rate b = sqrt(D - 1)); an elliptical law
        # with radial density p(rho) has f = p(rho) / (S_D rho^(D-1) |C|^(1/2)),
        # S_D = 2 pi^(D/2) / Gamma(D/2) the area of the unit sphere.
        rho = mpmath.sqrt(m)
        b = mpmath.sqrt(D - 1)
        log_p = (D - 1) * mpmath.log(b) + (D - 2) * mpmath.log(rho) - b * rho \
            - mpmath.loggamma(D - 1)
        log_sd = mpmath.log(2) + D / 2 * mpmath.log(pi) - mpmath.loggamma(D / 2)
        return log_p - log_sd - (D - 1) * mpmath.log(rho) - L / 2
    if u == 2:
        # Symmetric multivariate Laplace with covariance C; for odd D the unit uses order
        # floor((D - 2) / 2), as documented.
        order = int((D - 2) / 2)
        return mpmath.log(2) - D / 2 * mpmath.log(2 * pi) - L / 2 \
            - (D - 2) / 4 * mpmath.log(m / 2) \
            + mpmath.log(mpmath.besselk(order, mpmath.sqrt(2 * m)))
    k, fam = divmod(u - 3, 3)
    if fam == 0:
        nu = mpf(DOF[k])
        # Textbook multivariate t with scale Sigma = C (nu - 2) / nu.
        log_det_sigma = L + D * mpmath.log((nu - 2) / nu)
        m_sigma = m * nu / (nu - 2)
        return mpmath.loggamma((nu + D) / 2) - mpmath.loggamma(nu / 2) \
            - D / 2 * mpmath.log(nu * pi) - log_det_sigma / 2 \
            - (nu + D) / 2 * mpmath.log(1 + m_sigma / nu)
    B = mpf(RADIUS_SQ[k])
    if fam == 1:
        volume = pi ** (D / 2) * B ** (D / 2) * mpmath.exp(L / 2) / mpmath.gamma(D / 2 + 1)
        return -mpmath.log(volume)
    # kappa (R - r) integrates to one: kappa S_D e^(L/2) R^(D+1) / (D (D + 1)) = 1.
    R = mpmath.sqrt(B)
    s_d = 2 * pi ** (D / 2) / mpmath.gamma(D / 2)
    kappa = D * (D + 1) / (s_d * mpmath.exp(L / 2) * R ** (D + 1))
    return mpmath.log(kappa * (R - mpmath.sqrt(m)))


def closed_laplace_constants(m, D, L):
    """The even-D Laplace closed form with the module's LogTwo and LogTwoPi, exact Bessel."""
    m, D, L = mpf(m), mpf(D), mpf(L)
    return mpf(LOG_TWO) - D / 2 * mpf(LOG_TWO_PI) - L / 2 \
        - (D - 2) / 4 * mpmath.log(m / 2) \
        + mpmath.log(mpmath.besselk(int(D / 2 - 1), mpmath.sqrt(2 * m)))


# ---------------------------------------------------------------- printing helpers
def lit(x):
    """A C++ literal with the exact bits of x."""
    if x != x:
        return "kNaN"
    if x == INF:
        return "kInf"
    if x == -INF:
        return "-kInf"
    s = repr(float(x))
    if "e" not in s and "." not in s and "inf" not in s:
        s += ".0"
    return s


def show(mpv):
    return mpmath.nstr(mpv, 17, strip_zeros=False, min_fixed=-1, max_fixed=1)


# ---------------------------------------------------------------- the tables
def bits_tables():
    print("// ---- bits: Gaussian, Kotz, Laplace {u, m, D, L, expected}")
    rows = []
    for m, D, L in [(0.0, 2.0, 0.0), (1.0, 1.0, 0.0), (3.25, 3.0, 0.4), (2000.0, 2.0, 0.0),
                    (57.5, 40.0, -12.75)]:
        rows.append((0, m, D, L))
    for m, D, L in [(1.0, 2.0, 0.0), (0.3, 2.0, 0.0), (3.25, 3.0, 0.4), (0.01, 5.0, -2.5),
                    (57.5, 40.0, -12.75), (1e-300, 4.0, 1.0), (0.75, 27.0, 0.0)]:
        rows.append((1, m, D, L))
    for m, D, L in [(0.5, 6.0, 0.0), (0.5, 7.0, 0.0), (3.25, 6.0, 0.4), (0.001, 8.0, -2.5),
                    (40.0, 9.0, 1.5), (250.0, 12.0, 3.0), (57.5, 40.0, -12.75),
                    (7.5, 64.0, 2.0), (7.5, 65.0, 2.0), (0.5, 6.0, 700.0),
                    (0.5, 6.0, -700.0), (60.0, 20.0, -300.0)]:
        rows.append((2, m, D, L))
    for u, m, D, L in rows:
        print("    {%d, %s, %s, %s, %s}," % (u, lit(m), lit(D), lit(L), lit(unit(u, m, D, L))))

    print("// ---- bits: Student-t family, every row {row, m, D, L, expected}")
    for k in range(25):
        for m, D, L in [(0.0, 1.0, 0.0), (1.7, 3.0, 0.4), (250.0, 10.0, -2.5)]:
            print("    {%d, %s, %s, %s, %s}," % (
                k, lit(m), lit(D), lit(L), lit(student_t(DOF[k], m, D, L))))

    print("// ---- bits: uniform-ellipsoid family, every row {row, m, D, L, expected}")
    for k in range(25):
        B = RADIUS_SQ[k]
        for frac, D, L in [(0.3, 3.0, 0.4), (0.9, 7.0, -2.5)]:
            m = B * frac
            print("    {%d, %s, %s, %s, %s}," % (
                k, lit(m), lit(D), lit(L), lit(uniform(B, m, D, L))))

    print("// ---- bits: cone family, every row {row, m, D, L, expected}")
    for k in range(25):
        B = RADIUS_SQ[k]
        for frac, D, L in [(0.0, 2.0, 0.0), (0.2, 3.0, 0.4), (0.7, 5.0, -2.5)]:
            m = B * frac
            print("    {%d, %s, %s, %s, %s}," % (
                k, lit(m), lit(D), lit(L), lit(cone(B, m, D, L))))


CLOSED_POINTS = [
    # u, m, D, L
    (0, 3.25, 3.0, 0.4), (0, 57.5, 40.0, -12.75),
    (1, 1.0, 2.0, 0.0), (1, 3.25, 3.0, 0.4), (1, 0.01, 5.0, -2.5), (1, 57.5, 40.0, -12.75),
    (2, 0.5, 6.0, 0.0), (2, 0.5, 7.0, 0.0), (2, 0.001, 8.0, -2.5), (2, 250.0, 12.0, 3.0),
    (2, 7.5, 64.0, 2.0), (2, 7.5, 65.0, 2.0),
    (3, 0.0, 1.0, 0.0), (3, 1.7, 3.0, 0.4), (6, 250.0, 10.0, -2.5), (9, 1.7, 3.0, 0.4),
    (33, 0.0, 1.0, 0.0), (33, 1.7, 3.0, 0.4), (48, 250.0, 10.0, -2.5),
    (75, 1.7, 3.0, 0.4),
    (4, 0.5, 2.0, 0.0), (22, 0.1, 3.0, 0.4), (73, 0.00005, 7.0, -2.5), (76, 900.0, 5.0, 1.0),
    (5, 0.0, 2.0, 0.0), (8, 1.2, 3.0, 0.4), (74, 0.00002, 5.0, -2.5), (77, 640.0, 2.0, 1.0),
]


def closed_tables():
    print("// ---- closed: {u, m, D, L, closed form}; max |literal - closed| in brackets")
    for u, m, D, L in CLOSED_POINTS:
        c = closed(u, m, D, L)
        diff = abs(mpf(unit(u, m, D, L)) - c)
        print("    {%d, %s, %s, %s, %s},  // [%s]" % (
            u, lit(m), lit(D), lit(L), show(c), mpmath.nstr(diff, 3)))


def laplace_mend_table():
    print("// ---- Laplace with a determinant outside the double range {m, D, L, closed}")
    for m, D, L in [(0.5, 6.0, 0.0), (0.5, 6.0, -708.3), (0.5, 6.0, -708.5),
                    (0.5, 6.0, -740.0), (0.5, 6.0, -800.0), (0.5, 6.0, 709.0),
                    (0.5, 6.0, 800.0), (1e-300, 6.0, -708.0), (3.0, 10.0, -1e5),
                    (3.0, 10.0, 1e5)]:
        c = closed_laplace_constants(m, D, L)
        print("    {%s, %s, %s, %s}," % (lit(m), lit(D), lit(L), show(c)))


# ---------------------------------------------------------------- normalisation checks
def radial_integral(logf, D, power, pieces):
    """S_D / 2 * integral of m^(D/2 - 1 + power) e^logf(m) dm, pieces = breakpoints in m."""
    s_d = 2 * mpmath.pi ** (mpf(D) / 2) / mpmath.gamma(mpf(D) / 2)

    def g(mm):
        if mm <= 0:
            return mpf(0)
        lv = logf(float(mm))
        if lv == -INF or lv == OUTSIDE:
            return mpf(0)
        return mpmath.exp(mpf(lv)) * mm ** (mpf(D) / 2 - 1 + power)

    return s_d / 2 * mpmath.quad(g, pieces)


def student_integral(nu, D, power):
    """Same, with m = (nu - 2) s / (1 - s) so that the heavy tail maps onto s -> 1."""
    s_d = 2 * mpmath.pi ** (mpf(D) / 2) / mpmath.gamma(mpf(D) / 2)
    c = mpf(nu) - 2

    def g(s):
        if s <= 0 or s >= 1:
            return mpf(0)
        mm = c * s / (1 - s)
        lv = student_t(nu, float(mm), float(D), 0.0)
        return mpmath.exp(mpf(lv)) * mm ** (mpf(D) / 2 - 1 + power) * c / (1 - s) ** 2

    return s_d / 2 * mpmath.quad(g, [0, 0.5, 1])


def normalisation_checks():
    mpmath.mp.dps = 30
    worst = mpf(0)
    report = []

    def check(name, value, want):
        nonlocal worst
        err = abs(value - want) / want
        worst = max(worst, err)
        report.append("%-34s %s (relative error %s)" % (name, mpmath.nstr(value, 15),
                                                 mpmath.nstr(err, 3)))

    for D in (2.0, 3.0, 6.0):
        f = lambda mm, D=D: kotz(mm, D, 0.0)
        check("Kotz D=%g mass" % D, radial_integral(f, D, 0, [0, 1, 10, 100, mpmath.inf]), 1)
        check("Kotz D=%g E[m]" % D, radial_integral(f, D, 1, [0, 1, 10, 100, mpmath.inf]), D)
    for D in (6.0, 8.0):
        f = lambda mm, D=D: laplace_plain(mm, D, 0.0)
        check("Laplace D=%g mass" % D, radial_integral(f, D, 0, [0, 1, 10, 100, 2000]), 1)
        check("Laplace D=%g E[m]" % D, radial_integral(f, D, 1, [0, 1, 10, 100, 2000]), D)
    for k in (0, 1, 2, 10, 23, 24):
        for D in (2.0, 3.0):
            check("Student t row %d D=%g mass" % (k, D), student_integral(DOF[k], D, 0), 1)
            if DOF[k] > 3:  # E[m] converges too slowly for quad near nu = 2
                check("Student t row %d D=%g E[m]" % (k, D), student_integral(DOF[k], D, 1), D)
    for k in (0, 1, 17, 23, 24):
        B = RADIUS_SQ[k]
        for D in (2.0, 3.0):
            fu = lambda mm, B=B, D=D: uniform(B, mm, D, 0.0)
            fc = lambda mm, B=B, D=D: cone(B, mm, D, 0.0)
            check("uniform row %d D=%g mass" % (k, D), radial_integral(fu, D, 0, [0, B]), 1)
            check("cone row %d D=%g mass" % (k, D), radial_integral(fc, D, 0, [0, B]), 1)
    print("// ---- normalisation (not used by the test; each must be 1, or D for E[m])")
    for line in report:
        print("//   " + line)
    if worst > 1e-8:
        sys.exit("normalisation check failed: worst error %s" % mpmath.nstr(worst, 3))
    mpmath.mp.dps = 50


def spot_checks():
    # Documented values of the special functions: if these fail, the re-implementation is
    # not the one the module must match.
    assert log_gamma(1.0) == 0.0 and log_gamma(2.0) == 0.0
    assert log_gamma(1e-20) == 46.051701859880914
    assert abs(log_gamma(0.5) - 0.57236494261717) < 1e-14
    assert bessel_kn(0, 1.0) == 0.42102443824070834
    assert bessel_kn(1, 1.0) == 0.6019072301972346
    assert bessel_kn(2, 1.0) == 1.6248388986351774
    assert bessel_kn(3, 1.0) == 7.101262824737945
    assert bessel_kn(31, 20.0) == 0.5589313295237976
    assert bessel_kn(5, 700.0) == 4.7538533896032263e-306


if __name__ == "__main__":
    spot_checks()
    bits_tables()
    closed_tables()
    laplace_mend_table()
    normalisation_checks()
