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

#include "bench/workloads.h"
#include "eval/reference_scorer.h"
#include "eval/scorer.h"

namespace quorvane {
namespace {

using bench::Buffers;
using bench::Workload;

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
