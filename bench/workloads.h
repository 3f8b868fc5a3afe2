// The benchmark workloads, shared by the Google Benchmark suite and by the driver that
// compares two commits (compare_driver.cpp):
//
//   W1 Gaussian:        c = 1,  s = 8, D = 16, N = 20000
//   W2 full catalogue:  c = 78, s = 4, D = 8,  N = 2000
//   W3 high dimension:  c = 3,  s = 2, D = 64, N = 1000
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "eval/scorer.h"

namespace quorvane::bench {

// A model of s groups in dimension D, each with a random rotation of random variances
// (so its inverse is known), and N samples drawn from the groups.
struct Workload {
  std::int32_t c, s, D, N;
  std::vector<double> X, pi;
  std::vector<std::vector<double>> means, covs, invs;
  Problem problem;

  Workload(std::int32_t c_, std::int32_t s_, std::int32_t D_, std::int32_t N_) : c(c_), s(s_), D(D_), N(N_) {
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_real_distribution<double> uniform(0.2, 1.0);
    const auto d = static_cast<std::size_t>(D);
    std::vector<std::vector<double>> roots;  // cov = A A^T with A = Q diag(sqrt(lambda))
    for (std::int32_t g = 0; g < s; ++g) {
      std::vector<double> Q(d * d, 0.0), lambda(d);
      for (std::size_t i = 0; i < d; ++i) Q[i + i * d] = 1.0;
      for (int h = 0; h < 3; ++h) {  // three Householder reflections
        std::vector<double> v(d);
        double norm = 0.0;
        for (double& x : v) {
          x = normal(rng);
          norm += x * x;
        }
        for (std::size_t j = 0; j < d; ++j) {
          double dot = 0.0;
          for (std::size_t i = 0; i < d; ++i) dot += v[i] * Q[i + j * d];
          for (std::size_t i = 0; i < d; ++i) Q[i + j * d] -= 2 * v[i] * dot / norm;
        }
      }
      for (double& l : lambda) l = uniform(rng) * 2;
      std::vector<double> cov(d * d), inv(d * d), root(d * d), mean(d);
      for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
          double a = 0.0, b = 0.0;
          for (std::size_t k = 0; k < d; ++k) {
            a += Q[i + k * d] * lambda[k] * Q[j + k * d];
            b += Q[i + k * d] / lambda[k] * Q[j + k * d];
          }
          cov[i + j * d] = a;
          inv[i + j * d] = b;
          root[i + j * d] = Q[i + j * d] * std::sqrt(lambda[j]);
        }
        mean[i] = normal(rng) * 2;
      }
      means.push_back(mean);
      covs.push_back(cov);
      invs.push_back(inv);
      roots.push_back(root);
    }
    pi.resize(static_cast<std::size_t>(c) * s);
    for (double& w : pi) w = uniform(rng);
    X.resize(d * static_cast<std::size_t>(N));
    std::vector<double> z(d);
    for (std::int32_t i = 0; i < N; ++i) {
      const auto g = static_cast<std::size_t>(i % s);
      for (double& v : z) v = normal(rng);
      for (std::size_t r = 0; r < d; ++r) {
        double v = means[g][r];
        for (std::size_t k = 0; k < d; ++k) v += roots[g][r + k * d] * z[k];
        X[r + i * d] = v;
      }
    }
    problem.X = X.data();
#ifdef QUORVANE_X_ROWS  // a tree from before the samples' stride was always D
    problem.x_rows = D;
#endif
    problem.N = N;
    problem.model.c = c;
    problem.model.s = s;
    problem.model.D = D;
    problem.model.pi = pi.data();
    for (std::int32_t g = 0; g < s; ++g) {
      problem.model.groups.push_back({means[g].data(), covs[g].data(), invs[g].data()});
    }
  }
};

// The same samples moved `factor` times farther from the means of the groups they were
// drawn from: W1's log-densities, near -10 at the groups, go to about -1e7 at 1000 and
// -1e11 at 1e5.
inline void MoveOut(Workload& w, double factor) {
  const auto d = static_cast<std::size_t>(w.D);
  for (std::int32_t i = 0; i < w.N; ++i) {
    const auto g = static_cast<std::size_t>(i % w.s);
    for (std::size_t r = 0; r < d; ++r) {
      double& x = w.X[r + static_cast<std::size_t>(i) * d];
      x = w.means[g][r] + (x - w.means[g][r]) * factor;
    }
  }
}

struct Buffers {
  double nll = 0.0;
  std::vector<double> ll, unit_post, group_post, maha;
  explicit Buffers(const Workload& w)
      : ll(static_cast<std::size_t>(w.N)),
        unit_post(static_cast<std::size_t>(w.c) * w.s * w.N),
        group_post(static_cast<std::size_t>(w.s) * w.N),
        maha(static_cast<std::size_t>(w.s) * w.N) {}
  Results Slots() { return {&nll, ll.data(), unit_post.data(), group_post.data(), maha.data()}; }
};

inline constexpr std::int32_t WorkloadShapes[3][4] = {{1, 8, 16, 20000}, {78, 4, 8, 2000}, {3, 2, 64, 1000}};

}  // namespace quorvane::bench
