#include "tests/reference/reference_scorer.h"

#include <mpfr.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "eval/array_routines.h"
#include "eval/unit_catalogue.h"
#include "tests/reference/xnum.h"

namespace quorvane {

void LogDensities(const Model& model, const double* x, double* maha, double* log_densities) {
  const std::int32_t c = model.c;
  const std::int32_t D = model.D;
  const std::size_t d = static_cast<std::size_t>(D);
  std::vector<double> diff(d), prod(d), eigenvalues(d), eigenvectors(d * d);
  for (std::int32_t g = 0; g < model.s; ++g) {
    const Group& group = model.groups[static_cast<std::size_t>(g)];
    VecSub(x, group.mean, diff.data(), D, 1);
    MatVecMul(group.inv_cov, diff.data(), prod.data(), D, D, 1);
    MatVecMul(diff.data(), prod.data(), &maha[g], 1, D, 1);
    EigValVec(group.cov, eigenvalues.data(), eigenvectors.data(), D);
    double L = 0.0;
    for (std::size_t i = 0; i < d; ++i) L += std::log(eigenvalues[i]);
    for (std::int32_t u = 0; u < c; ++u) {
      UnitLogDensity(u, c, maha[g], static_cast<double>(D), L,
                     &log_densities[static_cast<std::size_t>(u) + static_cast<std::size_t>(g) * c]);
    }
  }
}

void EvalSample(const Model& model, const double* x, double* ll, double* unit_post,
                double* group_post, double* maha) {
  mpfr_set_default_prec(ExtendedPrecision);
  const WidestExponentRange range;
  const std::int32_t c = model.c;
  const std::int32_t s = model.s;
  const double* pi = model.pi;
  const std::size_t K = static_cast<std::size_t>(c) * static_cast<std::size_t>(s);

  XNumArray f(K), b(K), G(static_cast<std::size_t>(s));
  XNum t, T;

  std::vector<double> log_densities(K);
  LogDensities(model, x, maha, log_densities.data());
  for (std::size_t k = 0; k < K; ++k) {
    mpfr_set_d(f[k], log_densities[k], MPFR_RNDN);
    mpfr_exp(f[k], f[k], MPFR_RNDN);
  }

  // Posterior total over every unit of every group.
  mpfr_set_d(T.get(), 0.0, MPFR_RNDN);
  for (std::size_t k = 0; k < K; ++k) {
    mpfr_set_d(t.get(), pi[k], MPFR_RNDN);
    mpfr_mul(b[k], t.get(), f[k], MPFR_RNDN);
    mpfr_add(T.get(), T.get(), b[k], MPFR_RNDN);
  }
  for (std::size_t k = 0; k < K; ++k) {
    mpfr_div(b[k], b[k], T.get(), MPFR_RNDN);
    unit_post[k] = mpfr_get_d(b[k], MPFR_RNDN);
  }

  // Likelihood total: each group with a positive weight sum, as S_g times the density of
  // its renormalised mixture.
  mpfr_set_d(T.get(), 0.0, MPFR_RNDN);
  for (std::int32_t g = 0; g < s; ++g) {
    const double* pi_g = pi + static_cast<std::size_t>(g) * c;
    double S = 0.0;
    for (std::int32_t u = 0; u < c; ++u) S += pi_g[u];
    mpfr_ptr Gg = G[static_cast<std::size_t>(g)];
    mpfr_set_d(Gg, 0.0, MPFR_RNDN);
    if (S > 0) {
      for (std::int32_t u = 0; u < c; ++u) {
        const double w = pi_g[u] / S;
        mpfr_set_d(t.get(), w, MPFR_RNDN);
        mpfr_mul(t.get(), t.get(), f[static_cast<std::size_t>(u) + static_cast<std::size_t>(g) * c], MPFR_RNDN);
        mpfr_add(Gg, Gg, t.get(), MPFR_RNDN);
      }
      mpfr_set_d(t.get(), S, MPFR_RNDN);
      mpfr_mul(t.get(), t.get(), Gg, MPFR_RNDN);
      mpfr_add(T.get(), T.get(), t.get(), MPFR_RNDN);
    }
  }
  mpfr_log(T.get(), T.get(), MPFR_RNDN);
  *ll = mpfr_get_d(T.get(), MPFR_RNDN);

  for (std::int32_t g = 0; g < s; ++g) {
    double sum = 0.0;
    for (std::int32_t u = 0; u < c; ++u) sum += unit_post[u + static_cast<std::size_t>(g) * c];
    group_post[g] = sum;
  }
}

void ScoreReference(const Problem& problem, const Results& results) {
  const Model& model = problem.model;
  const std::size_t K = static_cast<std::size_t>(model.c) * static_cast<std::size_t>(model.s);
  const std::size_t s = static_cast<std::size_t>(model.s);
  double sum = 0.0;
  for (std::int32_t i = 0; i < problem.N; ++i) {
    const std::size_t col = static_cast<std::size_t>(i);
    EvalSample(model, problem.X + col * static_cast<std::size_t>(model.D), &results.ll[col],
               results.unit_post + col * K, results.group_post + col * s, results.maha + col * s);
    sum += results.ll[col];
  }
  *results.nll = -(sum / static_cast<double>(problem.N));
}

}  // namespace quorvane
