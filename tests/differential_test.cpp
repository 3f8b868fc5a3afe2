// Score (planned once per call, threaded, exponentials reused) against ScoreReference
// (every step repeated for every sample) on a seeded random corpus: every result must have
// the same bits and every error the same message, identifier and printed diagnostic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "eval/array_routines.h"
#include "tests/reference/reference_scorer.h"
#include "eval/scorer.h"
#include "common/error.h"
#include "tests/test_host.h"

namespace quorvane {
namespace {

// One generated call, owning the arrays the Problem points into.
struct Case {
  std::vector<double> X, pi;
  std::vector<std::vector<double>> means, covs, invs;
  Problem problem;
  std::string description;

  void Bind() {
    problem.X = X.data();
    problem.model.pi = pi.data();
    problem.model.groups.clear();
    for (std::size_t g = 0; g < means.size(); ++g) {
      problem.model.groups.push_back({means[g].data(), covs[g].data(), invs[g].data()});
    }
  }
};

using testkit::Capture;
using testkit::Outcome;

void ExpectSame(const Outcome& ref, const Outcome& fast, const std::string& what) {
  const std::optional<std::string> disagreement = testkit::Disagreement(ref, fast);
  EXPECT_FALSE(disagreement) << what << ": the reference and the evaluator differ: " << *disagreement;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Case Make() {
    Case k;
    Model& m = k.problem.model;
    m.c = PickUnits();
    const bool high_dimension = Chance(0.04);
    m.D = high_dimension ? Pick<std::int32_t>({60, 64, 65, 66}) : (Chance(0.03) ? 0 : Int(1, 8));
    m.s = high_dimension ? Int(1, 2) : Int(0, 4);
    k.problem.N = high_dimension ? Int(1, 3) : (Chance(0.15) ? Int(17, 48) : Int(0, 6));
    const auto d = static_cast<std::size_t>(m.D);

    MakeWeights(k, m.c, m.s);
    for (std::int32_t g = 0; g < m.s; ++g) {
      std::vector<double> mean(d);
      for (double& v : mean) v = Normal() * 3;
      k.means.push_back(mean);
      std::vector<double> cov, inv;
      MakeCovariance(d, cov, inv);
      k.covs.push_back(cov);
      k.invs.push_back(inv);
    }
    MakeSamples(k);
    k.Bind();
    k.description = "c=" + std::to_string(m.c) + " s=" + std::to_string(m.s) + " D=" + std::to_string(m.D) +
                    " N=" + std::to_string(k.problem.N);
    return k;
  }

 private:
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::int32_t Int(std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng_); }
  double Normal() { return std::normal_distribution<double>(0, 1)(rng_); }
  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  template <typename T>
  T Pick(std::initializer_list<T> items) {
    return *(items.begin() + Int(0, static_cast<std::int32_t>(items.size()) - 1));
  }

  std::int32_t PickUnits() {
    const double r = Uniform();
    if (r < 0.2) return 1;
    if (r < 0.3) return 3;
    if (r < 0.4) return 78;
    if (r < 0.43) return 0;
    if (r < 0.46) return 79;
    return Int(1, 78);
  }

  void MakeWeights(Case& k, std::int32_t c, std::int32_t s) {
    const std::size_t K = static_cast<std::size_t>(c) * static_cast<std::size_t>(s);
    k.pi.resize(K);
    const bool all_zero = Chance(0.03);
    for (std::int32_t g = 0; g < s; ++g) {
      const double kind = Uniform();
      for (std::int32_t u = 0; u < c; ++u) {
        double& w = k.pi[static_cast<std::size_t>(u) + static_cast<std::size_t>(g) * c];
        if (all_zero || kind < 0.08) {
          w = 0.0;  // a group that contributes nothing
        } else if (kind < 0.14) {
          w = -Uniform();  // a group whose weights sum to a negative value
        } else if (kind < 0.2) {
          w = Chance(0.5) ? 0.0 : Uniform() * 1e-300;  // sparse and tiny weights
        } else {
          w = Uniform();
        }
      }
    }
  }

  // A covariance with its inverse; sometimes scaled far from 1, singular, not matching
  // its "inverse", or unusable for the eigen-solver.
  void MakeCovariance(std::size_t d, std::vector<double>& cov, std::vector<double>& inv) {
    cov.assign(d * d, 0.0);
    inv.assign(d * d, 0.0);
    const double kind = Uniform();
    double scale = 1.0;
    if (kind < 0.1) scale = 1e-6;  // log-determinant far below -745 in high dimension
    else if (kind < 0.15) scale = 1e12;  // far above 709
    else if (kind < 0.25) scale = std::exp(Normal() * 3);
    for (std::size_t i = 0; i < d; ++i) {
      const double v = scale * (0.2 + Uniform() * 2);
      cov[i + i * d] = v;
      inv[i + i * d] = 1 / v;
    }
    if (d >= 2 && Chance(0.5)) {  // a rotation in one plane keeps the pair exact enough
      const double a = Uniform() * 3, ca = std::cos(a), sa = std::sin(a);
      const double v0 = cov[0], v1 = cov[1 + d];
      cov[0] = ca * ca * v0 + sa * sa * v1;
      cov[1 + d] = sa * sa * v0 + ca * ca * v1;
      cov[1] = cov[d] = ca * sa * (v0 - v1);
      inv[0] = ca * ca / v0 + sa * sa / v1;
      inv[1 + d] = sa * sa / v0 + ca * ca / v1;
      inv[1] = inv[d] = ca * sa * (1 / v0 - 1 / v1);
    }
    const double odd = Uniform();
    if (odd < 0.04 && d >= 1) cov[0] = 0.0, cov.back() = 0.0;            // zero eigenvalue
    else if (odd < 0.06 && d >= 1) cov[0] = -cov[0];                      // negative one: NaN L
    else if (odd < 0.1) for (double& v : cov) v = std::nan("");           // may fail in dsyevd
    else if (odd < 0.14 && d >= 2) inv[1] += 0.5;                         // not symmetric
    else if (odd < 0.17) for (double& v : cov) v = v * 1e300 * 1e10;      // infinities
  }

  void MakeSamples(Case& k) {
    const Model& m = k.problem.model;
    const std::size_t d = static_cast<std::size_t>(m.D);
    k.X.assign(d * static_cast<std::size_t>(k.problem.N), 0.0);
    for (std::int32_t i = 0; i < k.problem.N; ++i) {
      double* x = k.X.data() + static_cast<std::size_t>(i) * d;
      const std::vector<double>* mean = m.s > 0 ? &k.means[static_cast<std::size_t>(Int(0, m.s - 1))] : nullptr;
      const double kind = Uniform();
      for (std::size_t r = 0; r < d; ++r) {
        const double base = mean ? (*mean)[r] : 0.0;
        if (kind < 0.08) x[r] = base;                                   // at the mean: m = 0
        else if (kind < 0.14) x[r] = base + Normal() * 1e-104;          // Bessel guards
        else if (kind < 0.2) x[r] = base + Normal() * 1e-9;
        else if (kind < 0.3) x[r] = base + Normal() * 1e3;              // far in the tails
        else if (kind < 0.33) x[r] = base + Normal() * 1e160;           // m overflows
        else if (kind < 0.35) x[r] = std::nan("");
        else x[r] = base + Normal() * std::sqrt(d == 0 || k.covs.empty() ? 1.0 : std::abs(k.covs[0][0]) + 1e-300);
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(Differential, FastScorerMatchesReferenceOnRandomCorpus) {
  Generator gen(20261215);
  int errors = 0;
  constexpr int Cases = 3000;
  for (int n = 0; n < Cases; ++n) {
    Case k = gen.Make();
    const std::string what = "case " + std::to_string(n) + " (" + k.description + ")";
    const Outcome ref = Capture(k.problem, [&](const Results& r) { ScoreReference(k.problem, r); });
    errors += ref.error.has_value();
    for (int threads : {1, 3}) {
      const Outcome fast = Capture(k.problem, [&](const Results& r) { Score(k.problem, r, threads); });
      ExpectSame(ref, fast, what + " threads=" + std::to_string(threads));
    }
    // Unrequested per-sample results: the evaluator keeps them in its own scratch.
    const Outcome lean = Capture(
        k.problem, [&](const Results& r) { Score(k.problem, r, 2); }, testkit::Wanted{false, false, false});
    ExpectSame(ref, lean, what + " with nll and ll only");
    if (::testing::Test::HasFailure()) break;  // one case at a time is enough to read
  }
  // The corpus must exercise the error paths as well as the results.
  EXPECT_GT(errors, Cases / 50);
  EXPECT_LT(errors, Cases / 2);
}

}  // namespace
}  // namespace quorvane
