// Finds the hard cases of the fixed-point exponential and logarithm (eval/extended_math.h)
// that tests/extended_math_test.cpp runs, and prints them as C++ table rows.
//
//   build/tests/quorvane_find_hard_cases [exp-count] [log-count]
//
// Exponential: random doubles x with 2^-40 <= |x| <= 2^20 whose 128-bit approximation m lies
// within ExpMargin units of a halfway point between 100-bit numbers. Each is checked
// against e^x at 320 bits (MPFR): only x whose exact value also lies within the margin are
// kept, and first those where rounding m without the margin gives the wrong 100-bit
// number, so a test over them fails when the margin is taken away.
//
// Logarithm: random doubles are too rarely hard, so the cases are built. For a point M
// halfway between two doubles and a small offset delta, t = RN100(e^(M + delta)) has
// ln t within about 2^-100 |.| of M + delta. With delta well under half a 100-bit place of
// M, RN100(ln t) = M exactly and the double is M's even neighbour (ties to even), while
// rounding ln t straight to a double would take the neighbour on delta's side: delta is
// chosen on the odd side. Small |M| (1 to 8, where half a 100-bit place is below one unit
// of 2^-96) puts the case within the error of the approximation, so only the margin keeps
// the fast path from answering; |M| near 2^29 puts it a quarter of a 100-bit place (2^24
// units) away, so only the half-place term of the reach does.
#include <gmp.h>
#include <mpfr.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "eval/extended_math.h"
#include "eval/xfloat.h"
#include "tests/mpfr_support.h"

namespace quorvane {
namespace {

// Distance of e^x (at 320 bits) from the nearest 100-bit halfway point, in units of the
// 128-bit significand, and the 100-bit rounding's significand as a 128-bit word.
void ExactExp(double x, double* distance, u128* rounded) {
  mpfr_t w;
  mpfr_init2(w, 100);
  mpfr_set_d(w, x, MPFR_RNDN);
  mpfr_exp(w, w, MPFR_RNDN);
  *rounded = XFloat::FromMpfr(w).sig;
  mpfr_clear(w);
  *distance = testing::ExpDistanceToHalfway(x);
}

void FindExp(int wanted) {
  std::mt19937_64 rng(2026);
  int wrong_side = 0, near = 0;
  std::printf("// Exponential: {x, exact distance to the halfway point in units}; most where rounding the\n"
              "// approximation without the margin is wrong\n");
  for (std::uint64_t tries = 0; wrong_side + near < wanted && tries < (std::uint64_t{1} << 36); ++tries) {
    // log-densities as the evaluator meets them: moderate magnitudes, both signs, most negative
    const double magnitude = std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng),
                                        static_cast<int>(rng() % 60) - 40);
    const double x = (rng() % 4 == 0) ? magnitude : -magnitude;
    if (!(std::fabs(x) >= 0x1p-40 && std::fabs(x) <= 0x1p20)) continue;
    const detail::ExpApproximation e = detail::ApproximateExp(x);
    const u128 rest = e.m & ((static_cast<u128>(1) << 28) - 1);
    const u128 half = static_cast<u128>(1) << 27;
    const u128 gap = rest > half ? rest - half : half - rest;
    if (gap > detail::ExpMargin) continue;
    double distance;
    u128 correct;
    ExactExp(x, &distance, &correct);
    if (distance > static_cast<double>(detail::ExpMargin)) continue;
    u128 naive = e.m - rest;
    if (rest > half) naive += static_cast<u128>(1) << 28;
    const bool wrong = naive != correct;
    if (!wrong && near >= wanted / 4) continue;  // mostly the cases the margin is there for
    (wrong ? wrong_side : near) += 1;
    std::printf("    {%a, %.3g},\n", x, distance);
  }
}

// The approximation of ln t rounded straight to the nearest double, with no reach at all.
double NaiveLog(const XFloat& t) {
  const __int128 y = detail::ApproximateLog(t);
  const bool negative = y < 0;
  const u128 a = negative ? static_cast<u128>(-y) : static_cast<u128>(y);
  mpfr_t v;
  mpfr_init2(v, 128);
  mpfr_set_ui_2exp(v, static_cast<unsigned long>(a >> 64), 64, MPFR_RNDN);
  mpfr_add_ui(v, v, static_cast<unsigned long>(static_cast<std::uint64_t>(a)), MPFR_RNDN);  // exact at 128 bits
  mpfr_div_2ui(v, v, 96, MPFR_RNDN);
  const double out = mpfr_get_d(v, MPFR_RNDN);
  mpfr_clear(v);
  return negative ? -out : out;
}

// Prints a 100-bit t as {sign-free significand words, exponent}.
void PrintT(mpfr_srcptr t, const char* note) {
  const XFloat x = XFloat::FromMpfr(t);
  std::printf("    {0x%016" PRIx64 "u, 0x%016" PRIx64 "u, %" PRId64 "},  // %s\n", static_cast<std::uint64_t>(x.sig >> 64),
              static_cast<std::uint64_t>(x.sig), x.exp, note);
}

void FindLog(int wanted) {
  std::mt19937_64 rng(2027);
  mpfr_t y, t, l100;
  mpfr_init2(y, 400);
  mpfr_init2(t, 100);
  mpfr_init2(l100, 100);
  std::printf("// Logarithm: {significand high, low, exponent} of t\n");
  int found = 0;
  for (int n = 0; found < wanted && n < 1000000; ++n) {
    const bool large = n % 2 == 1;
    // A double d; M = d + half its last place, on the side of d's even or odd neighbour.
    double d = large ? std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng), 29)
                     : std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng), static_cast<int>(rng() % 3));
    if (rng() & 1) d = -d;
    mpfr_set_d(y, d, MPFR_RNDN);
    const long ulp53 = mpfr_get_exp(y) - 53;
    mpfr_t half;
    mpfr_init2(half, 64);
    mpfr_set_si_2exp(half, d > 0 ? 1 : -1, ulp53 - 1, MPFR_RNDN);  // away from zero: M above |d|
    mpfr_add(y, y, half, MPFR_RNDN);                                  // y = M, exactly
    // The even neighbour of M: d if d's last bit is even, else d + ulp. Offset delta toward
    // the other (odd) neighbour.
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const bool d_even = (bits & 1) == 0;
    const double toward = d_even ? 1.0 : -1.0;  // +: away from d (toward d + ulp); -: toward d
    const long ulp100 = mpfr_get_exp(y) - 100;
    // delta: small case 2^-104 |.|-ish (well under the error), large case a quarter place.
    mpfr_set_si_2exp(half, 1, large ? ulp100 - 2 : ulp100 - 6, MPFR_RNDN);
    if ((d > 0) != (toward > 0)) mpfr_neg(half, half, MPFR_RNDN);
    mpfr_add(y, y, half, MPFR_RNDN);
    mpfr_clear(half);
    mpfr_exp(t, y, MPFR_RNDN);  // t = RN100(e^(M + delta))
    // Keep t only if MPFR's double rounding indeed lands on the even neighbour, the double
    // nearest to ln t is the other one, and the fast path must decline.
    mpfr_log(l100, t, MPFR_RNDN);
    const double want = mpfr_get_d(l100, MPFR_RNDN);
    mpfr_t exact;
    mpfr_init2(exact, 400);
    mpfr_log(exact, t, MPFR_RNDN);
    const double single = mpfr_get_d(exact, MPFR_RNDN);
    mpfr_clear(exact);
    double fast;
    if (want == single || LogToDoubleIfProvable(XFloat::FromMpfr(t), &fast)) continue;
    if (NaiveLog(XFloat::FromMpfr(t)) == want) continue;  // keep only where the reach matters
    ++found;
    PrintT(t, large ? "|ln t| near 2^29, a quarter of a 100-bit place from M" : "ln t a hair from M");
  }
  mpfr_clear(y);
  mpfr_clear(t);
  mpfr_clear(l100);
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  const int exp_count = argc > 1 ? std::atoi(argv[1]) : 24;
  const int log_count = argc > 2 ? std::atoi(argv[2]) : 16;
  quorvane::FindExp(exp_count);
  quorvane::FindLog(log_count);
  return 0;
}
