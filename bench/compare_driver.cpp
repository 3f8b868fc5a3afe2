// The three benchmark workloads (workloads.h) scored by the Score of whatever tree this is
// compiled against, for bench/compare_commits.sh, which builds it against two commits and
// times them in turn.
//
//   compare_driver <workload 0|1|2> <calls> <threads>
//
// prints the best wall time of `calls` calls in ms; with CHECK in the environment it prints
// the bits of the average negative log-likelihood instead, so that two trees can be
// checked to agree.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include("eval/eval_sample.h")  // the layout before the core's reorganisation
#include "eval/eval_sample.h"
#define QUORVANE_X_ROWS 1
#endif
#include "bench/workloads.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <workload 0|1|2> <calls> <threads>\n", argv[0]);
    return 2;
  }
  const int which = std::atoi(argv[1]), calls = std::atoi(argv[2]), threads = std::atoi(argv[3]);
  const auto& shape = bench::WorkloadShapes[which];
  const bench::Workload w(shape[0], shape[1], shape[2], shape[3]);
  bench::Buffers out(w);
  double best = 1e300;
  for (int r = 0; r < calls; ++r) {
    const auto start = std::chrono::steady_clock::now();
    Score(w.problem, out.Slots(), threads);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best) best = ms;
  }
  if (std::getenv("CHECK")) {
    unsigned long long bits;
    std::memcpy(&bits, &out.nll, sizeof bits);
    std::printf("%016llx\n", bits);
  } else {
    std::printf("%.3f\n", best);
  }
  return 0;
}
