// The cost of far samples: W1's model (c = 1, s = 8, D = 16, N = 20000) on its samples near
// the groups, moved 1000 times out (log-densities near -1e7) and 1e5 times out (near -1e11,
// below the 2^-2^30 of MPFR's default exponent range), on one thread and on two. The three
// run in turn, round after round, so that each ratio compares calls made under the same
// load; prints the best and the median time of each and the ratios to the near time.
//
//   far_tail_ratio [rounds (default 15)] [calls per round (default 3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/workloads.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto& shape = bench::WorkloadShapes[0];
  const double factors[] = {1, 1e3, 1e5};
  std::vector<bench::Workload> loads;
  for (double f : factors) {
    loads.emplace_back(shape[0], shape[1], shape[2], shape[3]);
    bench::MoveOut(loads.back(), f);
    loads.back().problem.X = loads.back().X.data();
  }
  std::printf("W1 (c = 1, s = 8, D = 16, N = 20000): best of %d calls per round, %d rounds in turn\n", calls, rounds);
  std::printf("%-8s %-12s %22s %22s %18s\n", "threads", "samples", "best / median (ms)", "ratio to near: best", "median of ratios");
  for (int threads : {1, 2}) {
    std::vector<std::vector<double>> times(3);
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < 3; ++k) {
        bench::Buffers out(loads[k]);
        double best = 1e300;
        for (int c = 0; c < calls; ++c) {
          const auto start = std::chrono::steady_clock::now();
          Score(loads[k].problem, out.Slots(), threads);
          best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        times[k].push_back(best);
      }
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    for (std::size_t k = 0; k < 3; ++k) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) ratios.push_back(times[k][r] / times[0][r]);
      const double best = *std::min_element(times[k].begin(), times[k].end());
      const double best_near = *std::min_element(times[0].begin(), times[0].end());
      std::printf("%-8d x%-11g %10.2f / %8.2f %22.2f %18.2f\n", threads, factors[k], best, median(times[k]),
                  best / best_near, median(ratios));
    }
  }
  return 0;
}
