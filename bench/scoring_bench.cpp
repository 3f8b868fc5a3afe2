// Throughput of the module's evaluator (Score) on three workloads, with the module's own
// thread count and with one thread, and of the reference evaluator (ScoreReference) on the
// same inputs.
//
//   W1 Gaussian:        c = 1,  s = 8, D = 16, N = 20000
//   W2 full catalogue:  c = 78, s = 4, D = 8,  N = 2000
//   W3 high dimension:  c = 3,  s = 2, D = 64, N = 1000
//
// Run: build/bench/quorvane_bench (--benchmark_filter=W to leave out the slow reference).
#include <benchmark/benchmark.h>

#include <cstring>
#include <cmath>
#include <random>
#include <vector>

#include "eval/reference_scorer.h"
#include "eval/scorer.h"

namespace quorvane {
namespace {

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

// The module's evaluator on a workload; range(0) is the thread count (0: the module's own
// rule, as the gateway would pick it without QUORVANE_NUM_THREADS).
void RunWorkload(benchmark::State& state, std::int32_t c, std::int32_t s, std::int32_t D, std::int32_t N) {
  const Workload w(c, s, D, N);
  Buffers out(w);
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Score(w.problem, out.Slots(), threads);
    benchmark::ClobberMemory();
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate);
}

// The straightforward reference evaluator on the same inputs (slow: seconds per run).
void RunReference(benchmark::State& state, std::int32_t c, std::int32_t s, std::int32_t D, std::int32_t N) {
  const Workload w(c, s, D, N);
  Buffers out(w);
  for (auto _ : state) {
    ScoreReference(w.problem, out.Slots());
    benchmark::ClobberMemory();
  }
}

void W1_Gaussian(benchmark::State& state) { RunWorkload(state, 1, 8, 16, 20000); }
void W2_FullCatalogue(benchmark::State& state) { RunWorkload(state, 78, 4, 8, 2000); }
void W3_HighDimension(benchmark::State& state) { RunWorkload(state, 3, 2, 64, 1000); }
void Reference_W1(benchmark::State& state) { RunReference(state, 1, 8, 16, 20000); }
void Reference_W2(benchmark::State& state) { RunReference(state, 78, 4, 8, 2000); }
void Reference_W3(benchmark::State& state) { RunReference(state, 3, 2, 64, 1000); }

BENCHMARK(W1_Gaussian)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W2_FullCatalogue)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W3_HighDimension)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Reference_W1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Reference_W2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Reference_W3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
