#include "eval/scorer.h"

#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "eval/array_routines.h"
#include "eval/extended_math.h"
#include "eval/threads.h"
#include "eval/unit_catalogue.h"
#include "eval/xnum.h"

namespace quorvane {
namespace {

// Everything about one group that does not depend on the sample. The weights are held as
// extended numbers (exact copies of the doubles), read by every thread.
struct GroupPlan {
  std::optional<Error> eigen_failure;   // raised where a sample first reaches the group
  std::vector<UnitPlan> units;          // its c units
  bool in_likelihood = false;           // S_g > 0
  XNumArray renormalised_weights{0};    // pi(u, g) / S_g rounded to double, when S_g > 0
  XNum weight_sum;                      // S_g
};

std::uint64_t Bits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

std::size_t UnitCount(const Model& model) {
  return static_cast<std::size_t>(model.c) * static_cast<std::size_t>(model.s);
}

Error OutOfMemory(const Problem& problem) {
  return Error("out of memory: the working storage for scoring " + std::to_string(problem.N) + " samples with " +
                   std::to_string(UnitCount(problem.model)) + " units could not be allocated",
               "quorvane:memory");
}

// Runs f, letting the module's own errors pass and turning every other exception into one.
template <typename F>
void AsModuleError(const Problem& problem, F&& f) {
  try {
    f();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(problem);
  } catch (const std::length_error&) {
    throw OutOfMemory(problem);
  } catch (const std::exception& e) {
    throw Error(std::string("internal error: ") + e.what(), "quorvane:internal");
  }
}

// With more than 78 units per group the first sample fails at group 0: with its
// eigen-solver failure, or else with the catalogue's refusal, which UnitLogDensity raises
// so that its message has a single home.
[[noreturn]] void RefuseTooManyUnits(const Model& model) {
  const auto d = static_cast<std::size_t>(model.D);
  std::vector<double> eigenvalues(d), eigenvectors(d * d);
  EigValVec(model.groups[0].cov, eigenvalues.data(), eigenvectors.data(), model.D);
  double unused;
  UnitLogDensity(0, model.c, 0.0, static_cast<double>(model.D), 0.0, &unused);
  throw Error("internal error: the unit count was not refused", "quorvane:internal");
}

// Everything about a call that does not depend on the sample.
struct CallPlan {
  std::vector<GroupPlan> groups;
  XNumArray weights{0};  // the c*s weights, flat index
  XNum outside;          // e^OutsideSupportLogDensity, shared by every unit outside its support

  explicit CallPlan(const Model& model) {
    const std::int32_t c = model.c;
    const std::int32_t D = model.D;
    const auto d = static_cast<std::size_t>(D);
    const std::size_t K = UnitCount(model);
    ExpExtended(outside.get(), OutsideSupportLogDensity);
    weights = XNumArray(K);
    for (std::size_t k = 0; k < K; ++k) mpfr_set_d(weights[k], model.pi[k], MPFR_RNDN);
    groups = std::vector<GroupPlan>(static_cast<std::size_t>(model.s));
    std::vector<double> eigenvalues, eigenvectors;  // only needed when there is a group
    if (model.s > 0) {
      eigenvalues.resize(d);
      eigenvectors.resize(d * d);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      GroupPlan& group = groups[g];
      try {
        EigValVec(model.groups[g].cov, eigenvalues.data(), eigenvectors.data(), D);
      } catch (const Error& e) {
        group.eigen_failure = e;
        continue;
      }
      double L = 0.0;
      for (std::size_t i = 0; i < d; ++i) L += std::log(eigenvalues[i]);
      group.units.reserve(static_cast<std::size_t>(c));
      for (std::int32_t u = 0; u < c; ++u) group.units.push_back(PrepareUnit(u, static_cast<double>(D), L));
      const double* pi_g = model.pi + g * static_cast<std::size_t>(c);
      double S = 0.0;
      for (std::int32_t u = 0; u < c; ++u) S += pi_g[u];
      mpfr_set_d(group.weight_sum.get(), S, MPFR_RNDN);
      group.in_likelihood = S > 0;
      if (group.in_likelihood) {
        group.renormalised_weights = XNumArray(static_cast<std::size_t>(c));
        for (std::int32_t u = 0; u < c; ++u) {
          const double w = pi_g[u] / S;
          mpfr_set_d(group.renormalised_weights[static_cast<std::size_t>(u)], w, MPFR_RNDN);
        }
      }
    }
  }
};

// The working storage of one thread, allocated and initialised once per call: nothing is
// allocated per sample.
class SampleScorer final : public SampleTask {
 public:
  SampleScorer(const Problem& problem, const CallPlan& plan, const Results& results)
      : problem_(problem),
        model_(problem.model),
        groups_(plan.groups),
        weights_(plan.weights),
        outside_(plan.outside.get()),
        results_(results),
        K_(UnitCount(model_)),
        s_(static_cast<std::size_t>(model_.s)),
        diff_(static_cast<std::size_t>(model_.D)),
        prod_(static_cast<std::size_t>(model_.D)),
        unit_scratch_(results.unit_post ? 0 : K_),
        group_scratch_(results.group_post ? 0 : s_),
        maha_scratch_(results.maha ? 0 : s_),
        exp_key_(K_, Bits(std::nan(""))),
        density_(K_),
        exp_cache_(K_),
        weighted_(K_) {}

  // Scores sample i; writes its column of every result.
  void Run(std::int32_t i) override {
    const auto col = static_cast<std::size_t>(i);
    const std::int32_t c = model_.c;
    const std::int32_t D = model_.D;
    const double* x = problem_.X + col * static_cast<std::size_t>(D);
    double* unit_post = results_.unit_post ? results_.unit_post + col * K_ : unit_scratch_.data();
    double* group_post = results_.group_post ? results_.group_post + col * s_ : group_scratch_.data();
    double* maha = results_.maha ? results_.maha + col * s_ : maha_scratch_.data();

    for (std::size_t g = 0; g < s_; ++g) {
      const Group& group = model_.groups[g];
      const GroupPlan& plan = groups_[g];
      VecSub(x, group.mean, diff_.data(), D, 1);
      MatVecMul(group.inv_cov, diff_.data(), prod_.data(), D, D, 1);
      MatVecMul(diff_.data(), prod_.data(), &maha[g], 1, D, 1);
      const double m = maha[g];
      if (plan.eigen_failure) throw *plan.eigen_failure;
      for (std::int32_t u = 0; u < c; ++u) {
        const std::size_t k = static_cast<std::size_t>(u) + g * static_cast<std::size_t>(c);
        const double log_density = FinishUnit(plan.units[static_cast<std::size_t>(u)], m);
        const std::uint64_t bits = Bits(log_density);
        if (bits == Bits(OutsideSupportLogDensity)) {
          density_[k] = outside_;
        } else {
          // exp_cache_[k] holds the exponential of the last log-density this thread
          // computed for unit k, whose bits are exp_key_[k]. The key starts as NaN, the
          // exponential of which is the NaN every extended number starts as.
          if (exp_key_[k] != bits) {
            ExpExtended(exp_cache_[k], log_density);
            exp_key_[k] = bits;
          }
          density_[k] = exp_cache_[k];
        }
      }
    }

    // Posterior total over every unit of every group.
    mpfr_set_zero(total_.get(), +1);
    for (std::size_t k = 0; k < K_; ++k) {
      mpfr_mul(weighted_[k], density_[k], weights_[k], MPFR_RNDN);
      mpfr_add(total_.get(), total_.get(), weighted_[k], MPFR_RNDN);
    }
    for (std::size_t k = 0; k < K_; ++k) {
      mpfr_div(weighted_[k], weighted_[k], total_.get(), MPFR_RNDN);
      unit_post[k] = mpfr_get_d(weighted_[k], MPFR_RNDN);
    }

    // Likelihood total over the groups with a positive weight sum: S_g times the density
    // of the group's renormalised mixture.
    mpfr_set_zero(total_.get(), +1);
    for (std::size_t g = 0; g < s_; ++g) {
      const GroupPlan& plan = groups_[g];
      if (!plan.in_likelihood) continue;
      mpfr_set_zero(group_total_.get(), +1);
      for (std::int32_t u = 0; u < c; ++u) {
        const std::size_t k = static_cast<std::size_t>(u) + g * static_cast<std::size_t>(c);
        mpfr_mul(term_.get(), density_[k], plan.renormalised_weights[static_cast<std::size_t>(u)], MPFR_RNDN);
        mpfr_add(group_total_.get(), group_total_.get(), term_.get(), MPFR_RNDN);
      }
      mpfr_mul(term_.get(), group_total_.get(), plan.weight_sum.get(), MPFR_RNDN);
      mpfr_add(total_.get(), total_.get(), term_.get(), MPFR_RNDN);
    }
    results_.ll[col] = LogToDouble(total_.get(), term_.get());

    for (std::size_t g = 0; g < s_; ++g) {
      double sum = 0.0;
      for (std::int32_t u = 0; u < c; ++u) sum += unit_post[u + g * static_cast<std::size_t>(c)];
      group_post[g] = sum;
    }
  }

 private:
  const Problem& problem_;
  const Model& model_;
  const std::vector<GroupPlan>& groups_;
  const XNumArray& weights_;
  mpfr_srcptr outside_;
  const Results& results_;
  const std::size_t K_;
  const std::size_t s_;
  std::vector<double> diff_, prod_;                                // x - mu and Q (x - mu)
  std::vector<double> unit_scratch_, group_scratch_, maha_scratch_;  // unrequested results
  std::vector<std::uint64_t> exp_key_;
  std::vector<mpfr_srcptr> density_;  // f_k: exp_cache_[k], or the shared e^-500
  XNumArray exp_cache_, weighted_;    // weighted_[k] = pi_k f_k, then the posterior
  XNum term_, total_, group_total_;
};

}  // namespace

struct ScoringPlan::Plan : CallPlan {
  using CallPlan::CallPlan;
};

ScoringPlan::ScoringPlan(const Problem& problem) : problem_(problem) {
  // Every number here is initialised with its precision, but the module has always left
  // MPFR's process-wide default precision at 100 bits, and other code in the host process
  // may have come to rely on that.
  mpfr_set_default_prec(ExtendedPrecision);
  if (problem.N == 0) return;  // no sample reaches a group: no decomposition, no error
  const Model& model = problem.model;
  AsModuleError(problem, [&] {
    if (model.s > 0 && model.c > MaxUnitsPerGroup) RefuseTooManyUnits(model);
    plan_ = std::make_unique<Plan>(model);
  });
}

ScoringPlan::~ScoringPlan() = default;

void ScoringPlan::Score(const Results& results, int threads) const {
  const std::int32_t N = problem_.N;
  if (N > 0) {
    AsModuleError(problem_, [&] {
      if (threads < 1) threads = ThreadsFor(problem_, 0);
      if (!mpfr_buildopt_tls_p()) threads = 1;  // MPFR's caches are shared without TLS
      const std::exception_ptr failure = ForEachSample(
          N, threads,
          [&]() -> std::unique_ptr<SampleTask> {
            return std::make_unique<SampleScorer>(problem_, *plan_, results);
          },
          [] { mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE); });  // this thread's constants die with it
      if (failure) std::rethrow_exception(failure);
    });
  }
  double sum = 0.0;
  for (std::int32_t i = 0; i < N; ++i) sum += results.ll[i];
  *results.nll = -(sum / static_cast<double>(N));
}

void Score(const Problem& problem, const Results& results, int threads) {
  ScoringPlan(problem).Score(results, threads);
}

}  // namespace quorvane
