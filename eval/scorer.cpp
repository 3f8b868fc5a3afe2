#include "eval/scorer.h"

#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "eval/array_routines.h"
#include "eval/extended_math.h"
#include "eval/unit_catalogue.h"
#include "eval/xnum.h"
#include "special/error.h"

namespace quorvane {
namespace {

// Everything about one group that does not depend on the sample. The weights are held as
// extended numbers (exact copies of the doubles), read by every thread.
struct GroupPlan {
  std::optional<Error> eigen_failure;  // raised where the group is first reached
  std::vector<UnitPlan> units;         // c plans, filled when 1 <= c <= 78
  bool in_likelihood = false;          // S_g > 0
  XNumArray weights{0};                // pi(u, g) / S_g rounded to double, when S_g > 0
  XNum weight_sum;                     // S_g
};

struct CallPlan {
  std::vector<GroupPlan> groups;
  XNumArray pi{0};           // the c*s weights, flat index
  XNum outside;              // e^OutsideSupportLogDensity, shared by every unit outside
  bool units_valid = false;  // 1 <= c <= 78: otherwise the first unit call refuses
};

void PlanCall(const Model& model, CallPlan& plan) {
  const std::int32_t c = model.c;
  const std::int32_t D = model.D;
  const std::size_t d = static_cast<std::size_t>(D);
  const std::size_t K = static_cast<std::size_t>(c) * static_cast<std::size_t>(model.s);
  plan.units_valid = c >= 1 && c <= MaxUnitsPerGroup;
  ExpExtended(plan.outside.get(), OutsideSupportLogDensity);
  plan.pi = XNumArray(K);
  for (std::size_t k = 0; k < K; ++k) mpfr_set_d(plan.pi[k], model.pi[k], MPFR_RNDN);
  plan.groups = std::vector<GroupPlan>(static_cast<std::size_t>(model.s));
  std::vector<double> eigenvalues, eigenvectors;  // only needed when there is a group
  if (model.s > 0) {
    eigenvalues.resize(d);
    eigenvectors.resize(d * d);
  }
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    GroupPlan& group = plan.groups[g];
    try {
      EigValVec(model.groups[g].cov, eigenvalues.data(), eigenvectors.data(), D);
    } catch (const Error& e) {
      group.eigen_failure = e;
      continue;
    }
    double L = 0.0;
    for (std::size_t i = 0; i < d; ++i) L += std::log(eigenvalues[i]);
    if (plan.units_valid) {
      group.units.reserve(static_cast<std::size_t>(c));
      for (std::int32_t u = 0; u < c; ++u) group.units.push_back(PrepareUnit(u, static_cast<double>(D), L));
    }
    const double* pi_g = model.pi + g * static_cast<std::size_t>(c);
    double S = 0.0;
    for (std::int32_t u = 0; u < c; ++u) S += pi_g[u];
    mpfr_set_d(group.weight_sum.get(), S, MPFR_RNDN);
    group.in_likelihood = S > 0;
    if (group.in_likelihood) {
      group.weights = XNumArray(static_cast<std::size_t>(c));
      for (std::int32_t u = 0; u < c; ++u) {
        const double w = pi_g[u] / S;
        mpfr_set_d(group.weights[static_cast<std::size_t>(u)], w, MPFR_RNDN);
      }
    }
  }
}

std::uint64_t Bits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// The working storage of one thread, allocated and initialised once per call.
class Worker {
 public:
  Worker(const Problem& problem, const CallPlan& plan, const Results& results)
      : problem_(problem),
        model_(problem.model),
        plan_(plan),
        results_(results),
        K_(static_cast<std::size_t>(model_.c) * static_cast<std::size_t>(model_.s)),
        s_(static_cast<std::size_t>(model_.s)),
        diff_(static_cast<std::size_t>(model_.D)),
        prod_(static_cast<std::size_t>(model_.D)),
        unit_scratch_(results.unit_post ? 0 : K_),
        group_scratch_(results.group_post ? 0 : s_),
        maha_scratch_(results.maha ? 0 : s_),
        last_log_density_(K_, Bits(std::nan(""))),
        density_(K_),
        f_(K_),
        b_(K_) {}

  // Scores sample i; writes its column of every result.
  void Run(std::int32_t i) {
    const std::size_t col = static_cast<std::size_t>(i);
    const std::int32_t c = model_.c;
    const std::int32_t D = model_.D;
    const double* x = problem_.X + col * static_cast<std::size_t>(problem_.x_rows);
    double* unit_post = results_.unit_post ? results_.unit_post + col * K_ : unit_scratch_.data();
    double* group_post = results_.group_post ? results_.group_post + col * s_ : group_scratch_.data();
    double* maha = results_.maha ? results_.maha + col * s_ : maha_scratch_.data();

    for (std::size_t g = 0; g < s_; ++g) {
      const Group& group = model_.groups[g];
      const GroupPlan& gp = plan_.groups[g];
      VecSub(x, group.mean, diff_.data(), D, 1);
      MatVecMul(group.inv_cov, diff_.data(), prod_.data(), D, D, 1);
      MatVecMul(diff_.data(), prod_.data(), &maha[g], 1, D, 1);
      const double m = maha[g];
      if (gp.eigen_failure) throw *gp.eigen_failure;
      if (c == 0) continue;
      if (!plan_.units_valid) {
        double unused;
        UnitLogDensity(0, c, m, static_cast<double>(D), 0.0, &unused);  // raises its refusal
      }
      for (std::int32_t u = 0; u < c; ++u) {
        const std::size_t k = static_cast<std::size_t>(u) + g * static_cast<std::size_t>(c);
        const double log_density = FinishUnit(gp.units[static_cast<std::size_t>(u)], m);
        const std::uint64_t bits = Bits(log_density);
        if (bits == Bits(OutsideSupportLogDensity)) {
          density_[k] = plan_.outside.get();
        } else {
          // f_[k] keeps the exponential of the last log-density this thread computed for
          // unit k; it starts as NaN, the exponential of the NaN it is marked with.
          if (last_log_density_[k] != bits) {
            ExpExtended(f_[k], log_density);
            last_log_density_[k] = bits;
          }
          density_[k] = f_[k];
        }
      }
    }

    // Posterior total over every unit of every group.
    mpfr_set_zero(T_.get(), +1);
    for (std::size_t k = 0; k < K_; ++k) {
      mpfr_mul(b_[k], density_[k], plan_.pi[k], MPFR_RNDN);
      mpfr_add(T_.get(), T_.get(), b_[k], MPFR_RNDN);
    }
    for (std::size_t k = 0; k < K_; ++k) {
      mpfr_div(b_[k], b_[k], T_.get(), MPFR_RNDN);
      unit_post[k] = mpfr_get_d(b_[k], MPFR_RNDN);
    }

    // Likelihood total over the groups with a positive weight sum.
    mpfr_set_zero(T_.get(), +1);
    for (std::size_t g = 0; g < s_; ++g) {
      const GroupPlan& gp = plan_.groups[g];
      if (!gp.in_likelihood) continue;
      mpfr_set_zero(G_.get(), +1);
      for (std::int32_t u = 0; u < c; ++u) {
        const std::size_t k = static_cast<std::size_t>(u) + g * static_cast<std::size_t>(c);
        mpfr_mul(t_.get(), density_[k], gp.weights[static_cast<std::size_t>(u)], MPFR_RNDN);
        mpfr_add(G_.get(), G_.get(), t_.get(), MPFR_RNDN);
      }
      mpfr_mul(t_.get(), G_.get(), gp.weight_sum.get(), MPFR_RNDN);
      mpfr_add(T_.get(), T_.get(), t_.get(), MPFR_RNDN);
    }
    results_.ll[col] = LogToDouble(T_.get(), t_.get());

    for (std::size_t g = 0; g < s_; ++g) {
      double sum = 0.0;
      for (std::int32_t u = 0; u < c; ++u) sum += unit_post[u + g * static_cast<std::size_t>(c)];
      group_post[g] = sum;
    }
  }

 private:
  const Problem& problem_;
  const Model& model_;
  const CallPlan& plan_;
  const Results& results_;
  const std::size_t K_;
  const std::size_t s_;
  std::vector<double> diff_, prod_;
  std::vector<double> unit_scratch_, group_scratch_, maha_scratch_;
  std::vector<std::uint64_t> last_log_density_;
  std::vector<mpfr_srcptr> density_;  // f_k: f_[k], or the shared exp(-500)
  XNumArray f_, b_;
  XNum t_, T_, G_;
};

// The first error of a parallel pass, by sample index.
class FirstError {
 public:
  void Record(std::int32_t sample, const Error& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sample < limit_.load()) {
      error_ = error;
      limit_.store(sample);
    }
  }
  // Samples at or after this index need not be scored.
  std::int32_t Limit() const { return limit_.load(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::mutex mutex_;
  std::atomic<std::int32_t> limit_{INT32_MAX};
  std::optional<Error> error_;
};

// A new thread costs about 100 us here (its start and MPFR's per-thread constants), so
// each one is given at least about 0.25 ms of work. Work is estimated from measured costs on
// this kind of machine: about 2 us per sample (the extended logarithm and the mixing
// set-up), 0.2 us per unit, and 1 ns per multiply-add of the Mahalanobis products.
int WorthwhileThreads(const Problem& problem) {
  const Model& m = problem.model;
  const double per_sample_us = 2.0 + 0.2 * static_cast<double>(m.c) * m.s +
                               0.001 * static_cast<double>(m.s) * m.D * m.D;
  const double total_us = per_sample_us * problem.N;
  return static_cast<int>(std::clamp(total_us / 250.0, 1.0, 1024.0));
}

}  // namespace

int DefaultThreadCount() {
  if (const char* text = std::getenv("QUORVANE_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= 1024) return static_cast<int>(n);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

void Score(const Problem& problem, const Results& results, int threads) {
  mpfr_set_default_prec(ExtendedPrecision);
  const std::int32_t N = problem.N;
  if (N > 0) {
    CallPlan plan;
    PlanCall(problem.model, plan);

    // Samples are handed out in increasing blocks, so every sample before the first
    // failing one is scored whichever thread meets the failure.
    constexpr std::int32_t Block = 16;
    if (threads < 1) threads = std::min(DefaultThreadCount(), WorthwhileThreads(problem));
    if (!mpfr_buildopt_tls_p()) threads = 1;  // MPFR's caches are shared without TLS
    threads = static_cast<int>(std::min<std::int64_t>(threads, (N + Block - 1) / Block));
    std::atomic<std::int64_t> next{0};  // 64 bits: it runs past N by a block per thread
    FirstError first;
    auto work = [&]() noexcept {
      try {
        Worker worker(problem, plan, results);
        for (;;) {
          const std::int64_t start = next.fetch_add(Block);
          if (start >= N || start >= first.Limit()) return;
          const std::int64_t end = std::min<std::int64_t>(N, start + Block);
          for (auto i = static_cast<std::int32_t>(start); i < end && i < first.Limit(); ++i) {
            try {
              worker.Run(i);
            } catch (const Error& e) {
              first.Record(i, e);
              return;
            }
          }
        }
      } catch (const std::bad_alloc&) {
        first.Record(-1, Error("out of memory", "quorvane:memory"));
      } catch (const std::exception& e) {
        first.Record(-1, Error(e.what(), "quorvane:internal"));
      }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
    try {
      for (int t = 1; t < threads; ++t) {
        pool.emplace_back([&work] {
          work();
          mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE);  // this thread's constants die with it
        });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and this one share the samples.
    }
    work();
    for (std::thread& th : pool) th.join();
    if (first.error()) throw *first.error();
  }

  double sum = 0.0;
  for (std::int32_t i = 0; i < N; ++i) sum += results.ll[i];
  *results.nll = -(sum / static_cast<double>(N));
}

}  // namespace quorvane
