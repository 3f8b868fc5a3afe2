// Finds the hard cases of the fixed-point exponential and logarithm (eval/extended_math.h)
// that tests/extended_math_test.cpp runs, and writes them as the data files
// tests/hard_cases/exp.txt and tests/hard_cases/log.txt (one case per line, '#' comments).
//
//   build/tests/quorvane_find_hard_cases OUTPUT_DIR [cases per region]
//
// Exponential: random doubles x in each region below whose 128-bit approximation m lies
// within ExpMargin units of a halfway point between 100-bit numbers. Each is checked
// against e^x (scaled by a power of two) at 1500 bits with MPFR: only x whose exact value
// also lies within the margin are kept, and first those where rounding m without the
// margin gives the wrong 100-bit number, so a test over them fails when the margin is
// taken away. The regions: the old fast range 2^-40 <= |x| <= 2^20; just beyond the old
// switch at 2^20; near 2^30 ln 2, where e^x leaves MPFR's default exponent range; the top
// of the fast range, up to 2^48; and far out, where the wide reduction takes over, up to
// the largest doubles. Line: x (hex), distance in units, region.
//
// Logarithm: random doubles are too rarely hard, so the cases are built. For a point M
// halfway between two doubles and a small offset delta, t = RN100(e^(M + delta)) has
// ln t within about 2^-100 |.| of M + delta. With delta well under half a 100-bit place of
// M, RN100(ln t) = M exactly and the double is M's even neighbour (ties to even), while
// rounding ln t straight to a double would take the neighbour on delta's side: delta is
// chosen on the odd side. Small |M| (1 to 8, where half a 100-bit place is below one unit
// of 2^-96) puts the case within the approximation's error of M, so only the margin keeps
// the fast path from answering; larger |M| (near 2^29, and 2^40 to 2^1000 for the wide
// path) puts it a quarter of a 100-bit place away, so only the half-place term of the
// reach does. Line: the significand's two words (hex), the exponent E (decimal, any size),
// region.
#include <gmp.h>
#include <mpfr.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "eval/extended_math.h"
#include "eval/xfloat.h"
#include "tests/reference/xnum.h"
#include "tests/mpfr_support.h"

namespace quorvane {
namespace {

// The approximation of e^x (scaled by a power of two) the module makes, for either path.
detail::ExpApproximation Approximation(double x) {
  if (std::fabs(x) <= detail::ExpFastMax) return detail::ApproximateExp(x);
  return detail::ApproximateWideExp(x).e;
}

bool NaiveIsWrong(double x) {
  const detail::ExpApproximation e = Approximation(x);
  std::int64_t exponent = 0;
  const u128 naive = detail::Round100(e.m, false, exponent);
  return naive != testkit::ScaledExpRounded(x);
}

void FindExp(FILE* out, int wanted) {
  struct Region {
    const char* name;
    double low, high;  // |x| in [low, high), drawn log-uniformly
  } regions[] = {
      {"fast", 0x1p-40, 0x1p20},
      {"past-2^20", 0x1p20, 0x1p21},
      {"near-2^30ln2", 7.4e8, 7.5e8},
      {"top-of-fast", 0x1p40, 0x1p48},
      {"wide", 0x1p48, 0x1p1023},
  };
  std::mt19937_64 rng(2026);
  std::fprintf(out, "# x, distance of e^x from a halfway point between 100-bit numbers in units of 2^-128 of\n"
                    "# its binade (1500-bit MPFR), region. Written by tests/tools/find_hard_cases.cpp.\n");
  for (const Region& r : regions) {
    int wrong = 0, near = 0;
    for (std::uint64_t tries = 0; wrong + near < wanted && tries < (std::uint64_t{1} << 34); ++tries) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      double x = std::exp2(std::log2(r.low) + u * (std::log2(r.high) - std::log2(r.low)));
      if (rng() % 4 != 0) x = -x;  // mostly negative, as log-densities are
      const detail::ExpApproximation e = Approximation(x);
      const u128 dropped = e.m & detail::Below;
      const u128 gap = dropped > detail::Half ? dropped - detail::Half : detail::Half - dropped;
      if (gap > detail::ExpMargin) continue;
      const double distance = testkit::ScaledExpDistanceToHalfway(x);
      if (distance > static_cast<double>(detail::ExpMargin)) continue;
      const bool wrong_side = NaiveIsWrong(x);
      if (!wrong_side && near >= wanted / 4) continue;  // mostly the cases the margin is there for
      (wrong_side ? wrong : near) += 1;
      std::fprintf(out, "%a %.3g %s\n", x, distance, r.name);
    }
  }
}

// t = RN100(e^y) as a significand and an exponent E of any size (decimal), from y at 1500 bits.
void PrintScaledExp(FILE* out, mpfr_srcptr y, const char* region) {
  mpfr_t q, v, ln2, w;
  mpz_t k;
  mpfr_inits2(1500, q, v, ln2, static_cast<mpfr_ptr>(nullptr));
  mpfr_init2(w, 100);
  mpz_init(k);
  mpfr_const_log2(ln2, MPFR_RNDN);
  mpfr_div(q, y, ln2, MPFR_RNDN);
  mpfr_get_z(k, q, MPFR_RNDD);
  mpfr_mul_z(v, ln2, k, MPFR_RNDN);
  mpfr_sub(v, y, v, MPFR_RNDN);
  mpfr_exp(w, v, MPFR_RNDN);
  const XFloat t = XFloat::FromMpfr(w);
  // t = w 2^k = sig 2^(E - 128) with E = k + w's exponent.
  if (t.exp >= 0) {
    mpz_add_ui(k, k, static_cast<unsigned long>(t.exp));
  } else {
    mpz_sub_ui(k, k, static_cast<unsigned long>(-t.exp));
  }
  char* exponent = mpz_get_str(nullptr, 10, k);
  std::fprintf(out, "%016" PRIx64 " %016" PRIx64 " %s %s\n", static_cast<std::uint64_t>(t.sig >> 64),
               static_cast<std::uint64_t>(t.sig), exponent, region);
  std::free(exponent);
  mpz_clear(k);
  mpfr_clear(w);
  mpfr_clears(q, v, ln2, static_cast<mpfr_ptr>(nullptr));
}

void FindLog(FILE* out, int wanted) {
  std::mt19937_64 rng(2027);
  std::fprintf(out, "# t = sig 2^(E - 128): sig's two words (hex), E (decimal), region.\n"
                    "# Written by tests/tools/find_hard_cases.cpp.\n");
  struct Region {
    const char* name;
    int low, high;  // binades of |M|
    int delta;      // delta = 2^(ulp100 of M + delta)
  } regions[] = {{"small", 0, 3, -6}, {"near-2^29", 29, 30, -2}, {"wide", 40, 1000, -2}};
  for (const Region& r : regions) {
    int found = 0;
    for (int n = 0; found < wanted && n < 1000000; ++n) {
      mpfr_t y, half;
      mpfr_init2(y, 1500);
      mpfr_init2(half, 64);
      // A double d; M = d + half its last place, away from zero.
      double d = std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng),
                            r.low + static_cast<int>(rng() % static_cast<unsigned>(r.high - r.low)));
      if (rng() & 1) d = -d;
      mpfr_set_d(y, d, MPFR_RNDN);
      const long ulp53 = mpfr_get_exp(y) - 53;
      mpfr_set_si_2exp(half, d > 0 ? 1 : -1, ulp53 - 1, MPFR_RNDN);
      mpfr_add(y, y, half, MPFR_RNDN);  // y = M, exactly
      // Offset toward M's odd neighbour: away from d if d is even.
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      const bool away = (bits & 1) == 0;
      mpfr_set_si_2exp(half, 1, mpfr_get_exp(y) - 100 + r.delta, MPFR_RNDN);
      if ((d > 0) != away) mpfr_neg(half, half, MPFR_RNDN);
      mpfr_add(y, y, half, MPFR_RNDN);
      mpfr_clear(half);
      // Keep it when the double rounding and the single one differ and the fast paths decline.
      char line[512];
      FILE* mem = fmemopen(line, sizeof line, "w");
      PrintScaledExp(mem, y, r.name);
      std::fclose(mem);
      mpfr_clear(y);
      const testkit::HardLog c = testkit::ParseHardLog(line);
      double fast;
      if (c.twice == c.once) continue;
      if (detail::WideLogToDoubleIfProvable(c.sig, c.E, &fast)) continue;
      std::int64_t e;
      if (c.E.ToInt64(&e) && e > -detail::LogFastExponent && e < detail::LogFastExponent &&
          LogToDoubleIfProvable(XFloat{c.sig, e, XFloat::Kind::Regular, false}, &fast)) {
        continue;
      }
      ++found;
      std::fputs(line, out);
    }
  }
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [cases per region]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 8;
  const quorvane::WidestExponentRange range;
  const std::string dir = argv[1];
  FILE* exp_file = std::fopen((dir + "/exp.txt").c_str(), "w");
  FILE* log_file = std::fopen((dir + "/log.txt").c_str(), "w");
  if (exp_file == nullptr || log_file == nullptr) {
    std::fprintf(stderr, "cannot write into %s\n", argv[1]);
    return 1;
  }
  quorvane::FindExp(exp_file, count);
  quorvane::FindLog(log_file, count);
  std::fclose(exp_file);
  std::fclose(log_file);
  return 0;
}
