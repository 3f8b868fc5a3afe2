// Throughput of the module's evaluator (Score) on three workloads, with the module's own
// thread count and with one thread, and of the reference evaluator (ScoreReference) on the
// same inputs. The workloads W1 (Gaussian), W2 (full catalogue) and W3 (high dimension)
// are those of bench/workloads.h.
//
// Run: build/bench/quorvane_bench (--benchmark_filter=W to leave out the slow reference).
#include <benchmark/benchmark.h>

#include "bench/workloads.h"
#include "tests/reference/reference_scorer.h"
#include "eval/scorer.h"

namespace quorvane {
namespace {

using bench::Buffers;
using bench::Workload;
using bench::WorkloadShapes;

// The module's evaluator on a workload; range(0) is the thread count (0: the module's own
// rule, as the gateway would pick it without QUORVANE_NUM_THREADS).
// `which` indexes WorkloadShapes.
void RunWorkload(benchmark::State& state, int which) {
  const auto& shape = WorkloadShapes[which];
  const Workload w(shape[0], shape[1], shape[2], shape[3]);
  Buffers out(w);
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Score(w.problem, out.Slots(), threads);
    benchmark::ClobberMemory();
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(w.N), benchmark::Counter::kIsIterationInvariantRate);
}

// The straightforward reference evaluator on the same inputs (slow: seconds per run).
void RunReference(benchmark::State& state, int which) {
  const auto& shape = WorkloadShapes[which];
  const Workload w(shape[0], shape[1], shape[2], shape[3]);
  Buffers out(w);
  for (auto _ : state) {
    ScoreReference(w.problem, out.Slots());
    benchmark::ClobberMemory();
  }
}

void W1_Gaussian(benchmark::State& state) { RunWorkload(state, 0); }
void W2_FullCatalogue(benchmark::State& state) { RunWorkload(state, 1); }
void W3_HighDimension(benchmark::State& state) { RunWorkload(state, 2); }
void Reference_W1(benchmark::State& state) { RunReference(state, 0); }
void Reference_W2(benchmark::State& state) { RunReference(state, 1); }
void Reference_W3(benchmark::State& state) { RunReference(state, 2); }

BENCHMARK(W1_Gaussian)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W2_FullCatalogue)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W3_HighDimension)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Reference_W1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Reference_W2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Reference_W3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
