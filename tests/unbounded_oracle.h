// An oracle for the mixing with an unbounded exponent range, written apart from the
// module's own arithmetic: every number is an MPFR number of precision 100 with its
// exponent held at 0 (a value in [1/2, 1)), times 2^z for a GMP integer z of any size.
// Products, sums and quotients are MPFR's, to nearest, on the 100-bit parts, with z
// carried alongside; e^x and the final logarithm are evaluated at a growing precision
// until MPFR says the rounding is right (mpfr_can_round). MixSample scores one sample as
// the reference evaluator does (reference_scorer.cpp), step for step, with these numbers.
#pragma once

#include <gmp.h>
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/problem.h"
#include "tests/reference/reference_scorer.h"

namespace quorvane::testkit {

class Big {
 public:
  Big() {
    mpfr_init2(m_, 100);
    mpz_init(z_);
    mpfr_set_zero(m_, 1);
  }
  Big(const Big& o) : Big() { *this = o; }
  Big& operator=(const Big& o) {
    mpfr_set(m_, o.m_, MPFR_RNDN);
    mpz_set(z_, o.z_);
    return *this;
  }
  ~Big() {
    mpz_clear(z_);
    mpfr_clear(m_);
  }

  static Big FromDouble(double x) {
    Big b;
    mpfr_set_d(b.m_, x, MPFR_RNDN);
    b.Normalise();
    return b;
  }

  // e^x rounded to nearest at 100 bits, for any double x.
  static Big Exp(double x) {
    Big b;
    if (!std::isfinite(x)) {
      mpfr_set_d(b.m_, x, MPFR_RNDN);
      mpfr_exp(b.m_, b.m_, MPFR_RNDN);  // +inf or +0, NaN
      return b;
    }
    for (mpfr_prec_t p = 1400;; p *= 2) {
      mpfr_t q, v, w, ln2;
      mpfr_inits2(p, q, v, w, ln2, static_cast<mpfr_ptr>(nullptr));
      mpfr_const_log2(ln2, MPFR_RNDN);
      mpfr_set_d(q, x, MPFR_RNDN);
      mpfr_div(q, q, ln2, MPFR_RNDN);
      mpfr_get_z(b.z_, q, MPFR_RNDD);  // z = floor(x / ln 2), or one off: e^v in [1/2, 4)
      mpfr_mul_z(v, ln2, b.z_, MPFR_RNDN);
      mpfr_set_d(q, x, MPFR_RNDN);
      mpfr_sub(v, q, v, MPFR_RNDN);  // x - z ln 2, absolute error below 2^(1100 - p)
      mpfr_exp(w, v, MPFR_RNDN);
      const bool ok = mpfr_can_round(w, p - 1104, MPFR_RNDN, MPFR_RNDZ, 101) != 0;
      if (ok) mpfr_set(b.m_, w, MPFR_RNDN);
      mpfr_clears(q, v, w, ln2, static_cast<mpfr_ptr>(nullptr));
      if (ok) break;
    }
    b.Normalise();
    return b;
  }

  friend Big operator*(const Big& a, const Big& b) {
    Big r;
    mpfr_mul(r.m_, a.m_, b.m_, MPFR_RNDN);
    mpz_add(r.z_, a.z_, b.z_);
    r.Normalise();
    return r;
  }

  friend Big operator/(const Big& a, const Big& b) {
    Big r;
    mpfr_div(r.m_, a.m_, b.m_, MPFR_RNDN);
    mpz_sub(r.z_, a.z_, b.z_);
    r.Normalise();
    return r;
  }

  friend Big operator+(const Big& a, const Big& b) {
    if (!mpfr_regular_p(a.m_) || !mpfr_regular_p(b.m_)) {  // zeros, infinities, NaN: z plays no part
      Big r;
      mpfr_add(r.m_, a.m_, b.m_, MPFR_RNDN);
      mpz_set(r.z_, mpfr_regular_p(a.m_) ? a.z_ : b.z_);
      r.Normalise();
      return r;
    }
    mpz_t d;
    mpz_init(d);
    mpz_sub(d, a.z_, b.z_);
    Big r;
    if (mpz_cmp_si(d, 400) > 0 || mpz_cmp_si(d, -400) < 0) {
      // The smaller lies below 2^-300 of the larger's last place: the sum rounds to the larger.
      r = mpz_sgn(d) > 0 ? a : b;
    } else {
      mpfr_t t;
      mpfr_init2(t, 100);
      mpfr_mul_2si(t, b.m_, -mpz_get_si(d), MPFR_RNDN);  // exact
      mpfr_add(r.m_, a.m_, t, MPFR_RNDN);
      mpz_set(r.z_, a.z_);
      mpfr_clear(t);
      r.Normalise();
    }
    mpz_clear(d);
    return r;
  }

  // The double nearest to the value (0 or infinity beyond the double range).
  double ToDouble() const {
    if (!mpfr_regular_p(m_)) return mpfr_get_d(m_, MPFR_RNDN);
    if (mpz_cmp_si(z_, 2000) > 0) return mpfr_signbit(m_) ? -HUGE_VAL : HUGE_VAL;
    if (mpz_cmp_si(z_, -2000) < 0) return mpfr_signbit(m_) ? -0.0 : 0.0;
    mpfr_t t;
    mpfr_init2(t, 100);
    mpfr_mul_2si(t, m_, mpz_get_si(z_), MPFR_RNDN);  // exact
    const double d = mpfr_get_d(t, MPFR_RNDN);
    mpfr_clear(t);
    return d;
  }

  // ln of the value rounded to nearest at 100 bits, then to the nearest double.
  double LogToDouble() const {
    if (!mpfr_regular_p(m_) || mpfr_signbit(m_)) {
      mpfr_t t;
      mpfr_init2(t, 100);
      mpfr_log(t, m_, MPFR_RNDN);
      const double d = mpfr_get_d(t, MPFR_RNDN);
      mpfr_clear(t);
      return d;
    }
    double d = 0;
    for (mpfr_prec_t p = mpz_sizeinbase(z_, 2) + 200;; p *= 2) {
      mpfr_t y, ln2;
      mpfr_inits2(p, y, ln2, static_cast<mpfr_ptr>(nullptr));
      mpfr_log(y, m_, MPFR_RNDN);
      mpfr_const_log2(ln2, MPFR_RNDN);
      mpfr_mul_z(ln2, ln2, z_, MPFR_RNDN);
      mpfr_add(y, y, ln2, MPFR_RNDN);
      const bool ok = mpfr_can_round(y, p - 3, MPFR_RNDN, MPFR_RNDZ, 101) != 0;
      if (ok) {
        mpfr_prec_round(y, 100, MPFR_RNDN);
        d = mpfr_get_d(y, MPFR_RNDN);
      }
      mpfr_clears(y, ln2, static_cast<mpfr_ptr>(nullptr));
      if (ok) return d;
    }
  }

 private:
  void Normalise() {
    if (!mpfr_regular_p(m_)) {
      mpz_set_ui(z_, 0);
      return;
    }
    mpz_add_si(z_, z_, mpfr_get_exp(m_));
    mpfr_set_exp(m_, 0);
  }
  static void mpz_add_si(mpz_t r, const mpz_t a, long v) {
    if (v >= 0) {
      mpz_add_ui(r, a, static_cast<unsigned long>(v));
    } else {
      mpz_sub_ui(r, a, static_cast<unsigned long>(-v));
    }
  }

  mpfr_t m_;
  mpz_t z_;
};

// One sample as the reference evaluator scores it, with Big numbers: writes ll, the c*s
// unit posteriors and the s group posteriors. The log-densities are the reference
// evaluator's (LogDensities: the module's catalogue and geometry, tested on their own).
inline void MixSample(const Model& model, const double* x, double* ll, double* unit_post, double* group_post) {
  const std::int32_t c = model.c, s = model.s;
  const std::size_t K = static_cast<std::size_t>(c) * static_cast<std::size_t>(s);
  std::vector<double> maha(static_cast<std::size_t>(s)), log_densities(K);
  LogDensities(model, x, maha.data(), log_densities.data());
  std::vector<Big> f(K), b(K);
  for (std::size_t k = 0; k < K; ++k) f[k] = Big::Exp(log_densities[k]);
  Big T;
  for (std::size_t k = 0; k < K; ++k) {
    b[k] = Big::FromDouble(model.pi[k]) * f[k];
    T = T + b[k];
  }
  for (std::size_t k = 0; k < K; ++k) unit_post[k] = (b[k] / T).ToDouble();
  Big total;
  for (std::int32_t g = 0; g < s; ++g) {
    const double* pi_g = model.pi + static_cast<std::size_t>(g) * c;
    double S = 0.0;
    for (std::int32_t u = 0; u < c; ++u) S += pi_g[u];
    if (!(S > 0)) continue;
    Big G;
    for (std::int32_t u = 0; u < c; ++u) {
      G = G + Big::FromDouble(pi_g[u] / S) * f[static_cast<std::size_t>(u) + static_cast<std::size_t>(g) * c];
    }
    total = total + Big::FromDouble(S) * G;
  }
  *ll = total.LogToDouble();
  for (std::int32_t g = 0; g < s; ++g) {
    double sum = 0.0;
    for (std::int32_t u = 0; u < c; ++u) sum += unit_post[u + static_cast<std::size_t>(g) * c];
    group_post[g] = sum;
  }
}

}  // namespace quorvane::testkit
