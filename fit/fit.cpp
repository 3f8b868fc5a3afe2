#include "fit/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "common/error.h"
#include "eval/array_routines.h"
#include "eval/scorer.h"
#include "eval/unit_catalogue.h"
#include "fit/block_tree.h"

namespace quorvane {
namespace {

std::size_t Count(std::int32_t v) { return static_cast<std::size_t>(v); }

[[noreturn]] void Refuse(const std::string& message) { throw Error(message, "quorvane:fitOptions"); }

std::int32_t BlockCount(std::int32_t N) { return (N + FitBlockSize - 1) / FitBlockSize; }

int ThreadCount(int threads, std::int32_t blocks) {
  const int wanted = threads > 0 ? threads : CoreCount();
  return std::max(1, std::min(wanted, static_cast<int>(blocks)));
}

// Runs body(b) for every block (any thread, any order), and returns the blocks' vectors of
// `width` doubles combined by the block tree. Raises the first failing block's error.
std::vector<double> SumOverBlocks(std::int32_t N, std::size_t width, int threads, InterruptCheck* interrupt,
                                  const std::function<void(std::int32_t, double*)>& body) {
  const std::int32_t blocks = BlockCount(N);
  std::vector<double> sums(width * Count(blocks), 0.0);
  const std::exception_ptr failure = ForEachIndex(
      blocks, ThreadCount(threads, blocks),
      [&](std::int64_t b) { body(static_cast<std::int32_t>(b), sums.data() + static_cast<std::size_t>(b) * width); },
      interrupt);
  if (failure) std::rethrow_exception(failure);
  return CombineBlocks(sums, width, Count(blocks));
}

// The statistics of one EM step, per block: the log-likelihoods' sum, the samples with
// undefined responsibilities, then for each group g its responsibilities per unit R_ug, the
// weight function's sum A_g, the samples at a pole, and the shifted sums
// S1 = sum a (x - mean) and S2 = sum a (x - mean)(x - mean)' (upper triangle, by columns).
struct Layout {
  std::int32_t c, s, D;
  std::size_t P() const { return Count(D) * (Count(D) + 1) / 2; }
  std::size_t Group() const { return Count(c) + 2 + Count(D) + P(); }
  std::size_t Width() const { return 2 + Count(s) * Group(); }
  std::size_t R(std::int32_t g) const { return 2 + Count(g) * Group(); }
  std::size_t A(std::int32_t g) const { return R(g) + Count(c); }
  std::size_t Poles(std::int32_t g) const { return A(g) + 1; }
  std::size_t S1(std::int32_t g) const { return A(g) + 2; }
  std::size_t S2(std::int32_t g) const { return S1(g) + Count(D); }
};

// Adds a x (x - mean)(x - mean)' into the packed upper triangle S2 and a (x - mean) into S1.
void AddShifted(const double* x, const double* mean, double a, std::int32_t D, double* d, double* S1, double* S2) {
  for (std::int32_t j = 0; j < D; ++j) d[j] = x[j] - mean[j];
  for (std::int32_t j = 0; j < D; ++j) S1[j] += a * d[j];
  double* column = S2;
  for (std::int32_t k = 0; k < D; ++k) {  // column k of the upper triangle: rows 0 .. k
    const double ak = a * d[k];
    for (std::int32_t j = 0; j <= k; ++j) column[j] += ak * d[j];
    column += k + 1;
  }
}

// The same for `count` samples at once, in their order: every element of S1 and S2 adds its
// terms sample after sample, exactly as `count` calls of AddShifted would, but each element
// is loaded and stored once per tile of samples, and lanes of elements go side by side.
// diff and scaled are scratch of AddShiftedTile x stride doubles (stride: D rounded up to
// the vector width, 8).
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));
constexpr std::int32_t LaneStride = 8;
constexpr std::int32_t AddShiftedTile = 32;

template <typename V, int W>
__attribute__((always_inline)) inline void AddShiftedKernel(const double* const* x, const double* a, std::int32_t count,
                                                           const double* mean, std::int32_t D, double* diff,
                                                           double* scaled, double* S1, double* S2) {
  const std::size_t stride = (Count(D) + LaneStride - 1) / LaneStride * LaneStride;
  // Tiles of AddShiftedTile samples, whose differences stay in the first-level cache while
  // every element of the sums takes their terms.
  for (std::int32_t first = 0; first < count; first += AddShiftedTile) {
    const std::int32_t tile = std::min(AddShiftedTile, count - first);
    for (std::int32_t t = 0; t < tile; ++t) {
      double* d = diff + Count(t) * stride;
      double* ad = scaled + Count(t) * stride;
      const double* xt = x[first + t];
      const double at = a[first + t];
      for (std::int32_t j = 0; j < D; ++j) {
        d[j] = xt[j] - mean[j];
        ad[j] = at * d[j];
      }
      for (std::size_t j = Count(D); j < stride; ++j) d[j] = ad[j] = 0.0;
    }
    for (std::int32_t j = 0; j < D; ++j) {
      double acc = S1[j];
      for (std::int32_t t = 0; t < tile; ++t) acc += scaled[Count(t) * stride + Count(j)];
      S1[j] = acc;
    }
    double* column = S2;
    for (std::int32_t k = 0; k < D; ++k) {  // rows 0 .. k, W at a time (rows past k are scratch lanes)
      for (std::int32_t j0 = 0; j0 <= k; j0 += W) {
        const std::size_t rows = Count(std::min(W, k + 1 - j0));
        V acc = {};
        std::memcpy(&acc, column + j0, rows * sizeof(double));
        for (std::int32_t t = 0; t < tile; ++t) {
          V dv;
          std::memcpy(&dv, diff + Count(t) * stride + Count(j0), sizeof dv);
          acc += scaled[Count(t) * stride + Count(k)] * dv;
        }
        std::memcpy(column + j0, &acc, rows * sizeof(double));
      }
      column += k + 1;
    }
  }
}

using AddShiftedFunction = void (*)(const double* const*, const double*, std::int32_t, const double*, std::int32_t,
                                    double*, double*, double*, double*);

void AddShiftedPortable(const double* const* x, const double* a, std::int32_t count, const double* mean,
                        std::int32_t D, double* diff, double* scaled, double* S1, double* S2) {
  AddShiftedKernel<Lanes4, 4>(x, a, count, mean, D, diff, scaled, S1, S2);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void AddShiftedAvx2(const double* const* x, const double* a, std::int32_t count,
                                                    const double* mean, std::int32_t D, double* diff, double* scaled,
                                                    double* S1, double* S2) {
  AddShiftedKernel<Lanes4, 4>(x, a, count, mean, D, diff, scaled, S1, S2);
}
__attribute__((target("avx512f"))) void AddShiftedAvx512(const double* const* x, const double* a, std::int32_t count,
                                                         const double* mean, std::int32_t D, double* diff,
                                                         double* scaled, double* S1, double* S2) {
  AddShiftedKernel<Lanes8, 8>(x, a, count, mean, D, diff, scaled, S1, S2);
}
AddShiftedFunction ChooseAddShifted() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return AddShiftedAvx512;
  if (__builtin_cpu_supports("avx2")) return AddShiftedAvx2;
  return AddShiftedPortable;
}
#else
AddShiftedFunction ChooseAddShifted() { return AddShiftedPortable; }
#endif

void AddShiftedSamples(const double* const* x, const double* a, std::int32_t count, const double* mean,
                       std::int32_t D, double* diff, double* scaled, double* S1, double* S2) {
  static const AddShiftedFunction kernel = ChooseAddShifted();
  kernel(x, a, count, mean, D, diff, scaled, S1, S2);
}

// Everything one EM step needs about the parameters it starts from.
class StepPlan {
 public:
  StepPlan(const FitData& data, const MixtureParameters& model, int threads)
      : data_(data), model_(model), layout_{model.c, model.s, model.D} {
    problem_.X = data.X;
    problem_.N = data.N;
    problem_.model.c = model.c;
    problem_.model.s = model.s;
    problem_.model.D = model.D;
    problem_.model.pi = model.pi.data();
    const std::size_t D = Count(model.D);
    for (std::int32_t g = 0; g < model.s; ++g) {
      problem_.model.groups.push_back({model.means.data() + Count(g) * D, model.covs.data() + Count(g) * D * D,
                                       model.invs.data() + Count(g) * D * D});
    }
    scoring_ = std::make_unique<ScoringPlan>(problem_, threads);
    // The weight functions depend on D and the unit's table row only, not on the group.
    for (std::int32_t u = 0; u < model.c; ++u) units_.push_back(PrepareUnit(u, static_cast<double>(model.D), 0.0));
  }

  const Layout& layout() const { return layout_; }

  // The statistics of block b, added into `stats`.
  void Block(std::int32_t b, double* stats) const {
    const std::int32_t c = model_.c, s = model_.s, D = model_.D;
    const std::size_t K = Count(c) * Count(s);
    const std::int32_t first = b * FitBlockSize;
    const std::int32_t count = std::min(FitBlockSize, data_.N - first);
    // Scored in runs that keep the posteriors of a run within about 8 MB.
    const std::int32_t run = static_cast<std::int32_t>(
        std::clamp<std::size_t>((std::size_t{1} << 20) / (K + Count(s) + 1), 1, Count(FitBlockSize)));
    std::vector<double> ll(Count(run)), post(Count(run) * K), maha(Count(run) * Count(s));
    const std::size_t stride = (Count(D) + LaneStride - 1) / LaneStride * LaneStride;
    std::vector<double> diff(Count(AddShiftedTile) * stride), scaled(Count(AddShiftedTile) * stride), weight(Count(run));
    std::vector<const double*> rows(Count(run));
    std::vector<std::uint8_t> defined(Count(run));
    double nll;
    for (std::int32_t start = first; start < first + count; start += run) {
      const std::int32_t n = std::min(run, first + count - start);
      scoring_->ScoreSamples({&nll, ll.data(), post.data(), nullptr, maha.data()}, start, n);
      for (std::int32_t j = 0; j < n; ++j) {
        stats[0] += ll[Count(j)];
        const double* r = post.data() + Count(j) * K;
        bool ok = true;
        for (std::size_t k = 0; k < K; ++k) ok &= !std::isnan(r[k]);
        defined[Count(j)] = ok;
        stats[1] += ok ? 0 : 1;
      }
      // Group by group, the samples that add to its sums, in their order, then their sums.
      for (std::int32_t g = 0; g < s; ++g) {
        double* R = stats + layout_.R(g);
        std::int32_t taken = 0;
        for (std::int32_t j = 0; j < n; ++j) {
          if (!defined[Count(j)]) continue;
          const double* r = post.data() + Count(j) * K + Count(g) * Count(c);
          const double m = maha[Count(j) * Count(s) + Count(g)];
          double a = 0.0;
          for (std::int32_t u = 0; u < c; ++u) {
            R[u] += r[u];
            if (r[u] != 0) a += r[u] * UnitWeight(units_[Count(u)], m);
          }
          if (a == 0) continue;
          if (std::isinf(a)) {  // at a pole of a unit that takes the sample
            stats[layout_.Poles(g)] += 1;
            continue;
          }
          stats[layout_.A(g)] += a;
          rows[Count(taken)] = data_.X + Count(start + j) * Count(D);
          weight[Count(taken)] = a;
          ++taken;
        }
        AddShiftedSamples(rows.data(), weight.data(), taken, model_.means.data() + Count(g) * Count(D), D,
                          diff.data(), scaled.data(), stats + layout_.S1(g), stats + layout_.S2(g));
      }
    }
  }

 private:
  const FitData& data_;
  const MixtureParameters& model_;
  Layout layout_;
  Problem problem_;
  std::unique_ptr<ScoringPlan> scoring_;
  std::vector<UnitPlan> units_;
};

// The E-step: the statistics of the whole data at `model`.
std::vector<double> Statistics(const FitData& data, const MixtureParameters& model, int threads,
                               InterruptCheck* interrupt) {
  const StepPlan plan(data, model, threads);
  return SumOverBlocks(data.N, plan.layout().Width(), threads, interrupt,
                       [&](std::int32_t b, double* stats) { plan.Block(b, stats); });
}

std::string GroupName(std::int32_t g) { return "group " + std::to_string(g + 1); }

// A covariance from the shifted sums (the mean moved by S1 / A unless it is held), over
// the group's responsibility, plus reg on the diagonal; into `cov` and its inverse into
// `inv` when it is positive definite and finite. False, leaving both alone, otherwise.
bool TakeCovariance(const Layout& layout, const double* stats, std::int32_t g, bool mean_moves, double reg,
                    double responsibility, double* cov, double* inv) {
  const std::int32_t D = layout.D;
  const std::size_t d = Count(D);
  const double A = stats[layout.A(g)];
  const double* S1 = stats + layout.S1(g);
  const double* S2 = stats + layout.S2(g);
  std::vector<double> C(d * d), I(d * d);
  const double* column = S2;
  for (std::size_t k = 0; k < d; ++k) {
    for (std::size_t j = 0; j <= k; ++j) {
      double v = column[j];
      if (mean_moves) v -= S1[j] * S1[k] / A;
      v /= responsibility;
      if (j == k) v += reg;
      C[j + k * d] = v;
      C[k + j * d] = v;
    }
    column += k + 1;
  }
  if (!SymmetricInverse(C.data(), I.data(), D)) return false;
  std::copy(C.begin(), C.end(), cov);
  std::copy(I.begin(), I.end(), inv);
  return true;
}

// The M-step from the statistics of `model`; the degenerate groups are noted in `record`.
MixtureParameters MStep(const FitData& data, const MixtureParameters& model, const std::vector<double>& stats,
                        const FitOptions& options, bool weights_only, StepRecord& record) {
  const Layout layout{model.c, model.s, model.D};
  MixtureParameters next = model;
  const std::size_t d = Count(model.D);
  const double N = data.N;
  for (std::int32_t g = 0; g < model.s; ++g) {
    const double* R = stats.data() + layout.R(g);
    double responsibility = 0.0;
    for (std::int32_t u = 0; u < model.c; ++u) responsibility += R[u];
    if (!(options.fixed & FixWeights)) {
      for (std::int32_t u = 0; u < model.c; ++u) next.pi[Count(u) + Count(g) * Count(model.c)] = R[u] / N;
    }
    if (weights_only) continue;
    const double A = stats[layout.A(g)];
    const double poles = stats[layout.Poles(g)];
    if (!(responsibility > 0)) {
      record.notes.push_back(GroupName(g) + ": no sample's responsibility; its mean and covariance are kept");
      continue;
    }
    if (poles > 0) {
      record.notes.push_back(GroupName(g) + ": " + std::to_string(static_cast<std::int64_t>(poles)) +
                             " sample(s) at a pole of a unit's weight function; its mean is kept");
    } else if (!(A > 0)) {
      record.notes.push_back(GroupName(g) + ": its units' weight functions sum to 0; its mean and covariance are kept");
      continue;
    }
    const bool mean_moves = poles == 0 && !(options.fixed & FixMeans);
    double* mean = next.means.data() + Count(g) * d;
    if (!(options.fixed & FixCovariances)) {
      if (!TakeCovariance(layout, stats.data(), g, mean_moves, options.reg, responsibility,
                          next.covs.data() + Count(g) * d * d, next.invs.data() + Count(g) * d * d)) {
        record.notes.push_back(GroupName(g) +
                               ": the new covariance is not positive definite (or not finite); the previous one is kept");
      }
    }
    if (mean_moves) {
      const double* S1 = stats.data() + layout.S1(g);
      std::vector<double> moved(d);
      bool finite = true;
      for (std::size_t j = 0; j < d; ++j) {
        moved[j] = mean[j] + S1[j] / A;
        finite &= std::isfinite(moved[j]);
      }
      if (finite) {
        std::copy(moved.begin(), moved.end(), mean);
      } else {
        record.notes.push_back(GroupName(g) + ": the new mean is not finite; the previous one is kept");
      }
    }
  }
  return next;
}

// The allowed unit kinds as a set of flags, checked.
std::vector<bool> Allowed(const FitOptions& options) {
  if (options.units.empty()) Refuse("Units must name at least one unit kind");
  std::vector<bool> allowed(Count(MaxUnitsPerGroup), false);
  for (std::int32_t u : options.units) {
    if (u < 0 || u >= MaxUnitsPerGroup) {
      Refuse("Units must hold unit indices from 0 to 77 (as in the catalogue), not " + std::to_string(u));
    }
    if (allowed[Count(u)]) Refuse("Units names unit " + std::to_string(u) + " twice");
    allowed[Count(u)] = true;
  }
  return allowed;
}

std::int32_t UnitsPerGroup(const FitOptions& options) {
  return *std::max_element(options.units.begin(), options.units.end()) + 1;
}

// The step is an EM step, and cannot lower the likelihood, when every allowed unit is a
// Gaussian or a Student t (whose weight function is that of its scale mixture).
bool AlwaysEM(const FitOptions& options) {
  for (std::int32_t u : options.units) {
    if (u != 0 && !(u >= 3 && (u - 3) % 3 == 0)) return false;
  }
  return true;
}

void CheckData(const FitData& data) {
  if (data.N < 1) Refuse("X must hold at least one sample");
  for (std::size_t k = 0; k < Count(data.N) * Count(data.D); ++k) {
    if (!std::isfinite(data.X[k])) {
      const std::size_t i = k / Count(data.D);
      Refuse("X must hold finite values, but sample " + std::to_string(i + 1) + " holds NaN or infinity");
    }
  }
}

void CheckOptions(const FitOptions& options) {
  Allowed(options);
  if (options.max_iter < 0) Refuse("MaxIter must be 0 or more");
  if (!(options.tol >= 0)) Refuse("TolFun must be 0 or more");
  if (!(options.reg >= 0) || !std::isfinite(options.reg)) Refuse("RegularizationValue must be a finite value of 0 or more");
}

}  // namespace

std::int64_t FreeParameters(std::int32_t s, std::int32_t D, const FitOptions& options) {
  const std::int64_t d = D;
  std::int64_t p = 0;
  if (!(options.fixed & FixWeights)) p += static_cast<std::int64_t>(options.units.size()) * s - 1;
  if (!(options.fixed & FixMeans)) p += s * d;
  if (!(options.fixed & FixCovariances)) p += s * d * (d + 1) / 2;
  return p;
}

FitReport FitFrom(const FitData& data, MixtureParameters& model, const FitOptions& options, InterruptCheck* interrupt,
                  const FitProgress& progress) {
  CheckData(data);
  CheckOptions(options);
  const std::vector<bool> allowed = Allowed(options);
  if (model.D != data.D) Refuse("the start's means must hold " + std::to_string(data.D) + " values");
  if (model.c != UnitsPerGroup(options)) {
    Refuse("the start must have " + std::to_string(UnitsPerGroup(options)) + " units per group (rows of Pi)");
  }
  for (std::int32_t g = 0; g < model.s; ++g) {
    for (std::int32_t u = 0; u < model.c; ++u) {
      if (!allowed[Count(u)] && model.pi[Count(u) + Count(g) * Count(model.c)] != 0) {
        Refuse("the start gives unit " + std::to_string(u) + " of " + GroupName(g) +
               " a weight, but Units does not allow that unit");
      }
    }
  }
  const bool check_monotone = !AlwaysEM(options);
  FitReport report;
  MixtureParameters previous;
  std::vector<double> previous_stats;
  for (;;) {
    std::vector<double> stats = Statistics(data, model, options.threads, interrupt);
    StepRecord record;
    record.log_likelihood = stats[0] / data.N;
    record.undefined = static_cast<std::int64_t>(stats[1]);
    const bool fell = check_monotone && report.iterations > 0 &&
                      record.log_likelihood < report.steps.back().log_likelihood;
    if (fell) {
      // The full step lowered the likelihood: take the weights' step from where it started.
      report.steps.back().weights_only = true;
      model = MStep(data, previous, previous_stats, options, true, report.steps.back());
      stats = Statistics(data, model, options.threads, interrupt);
      record.log_likelihood = stats[0] / data.N;
      record.undefined = static_cast<std::int64_t>(stats[1]);
    }
    report.steps.push_back(record);
    report.log_likelihood = record.log_likelihood;
    if (progress) progress(report);
    const double ll = record.log_likelihood;
    if (!std::isfinite(ll)) {
      report.message = ll > 0 ? "stopped: the likelihood is unbounded (a sample lies at a unit's pole)"
                              : "stopped: the log-likelihood is not finite (a sample has no positive density)";
      break;
    }
    if (report.iterations > 0 && options.tol > 0) {
      const double gain = ll - report.steps[report.steps.size() - 2].log_likelihood;
      if (gain < options.tol) {
        report.converged = true;
        report.message = "converged: the average log-likelihood gained " + std::to_string(gain) + " in the last step";
        break;
      }
    }
    if (report.iterations >= options.max_iter) {
      report.message = "stopped after MaxIter = " + std::to_string(options.max_iter) + " steps";
      break;
    }
    previous = model;
    previous_stats = std::move(stats);
    model = MStep(data, previous, previous_stats, options, false, report.steps.back());
    ++report.iterations;
  }
  return report;
}

MixtureParameters StartFromLabels(const FitData& data, std::int32_t s, const std::vector<std::int32_t>& labels,
                                  const FitOptions& options, InterruptCheck* interrupt) {
  CheckData(data);
  CheckOptions(options);
  if (s < 1) Refuse("the number of groups must be at least 1");
  if (labels.size() != Count(data.N)) Refuse("the labels must give one group per sample");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0 || labels[i] >= s) {
      Refuse("the labels must be group numbers from 1 to " + std::to_string(s) + "; sample " + std::to_string(i + 1) +
             " has " + std::to_string(labels[i] + 1));
    }
  }
  const std::int32_t D = data.D;
  const std::size_t d = Count(D);
  // First the counts and sums of each group and of all samples (slot s), then the shifted
  // sums about those means: the hard-assignment M-step with Gaussian weights.
  const std::size_t width1 = Count(s + 1) * (d + 1);
  const std::vector<double> sums = SumOverBlocks(data.N, width1, options.threads, interrupt, [&](std::int32_t b, double* out) {
    const std::int32_t first = b * FitBlockSize, last = std::min(data.N, first + FitBlockSize);
    for (std::int32_t i = first; i < last; ++i) {
      const double* x = data.X + Count(i) * d;
      for (const std::int32_t slot : {labels[Count(i)], s}) {
        double* row = out + Count(slot) * (d + 1);
        row[0] += 1;
        for (std::size_t j = 0; j < d; ++j) row[1 + j] += x[j];
      }
    }
  });
  MixtureParameters start;
  start.c = UnitsPerGroup(options);
  start.s = s;
  start.D = D;
  start.pi.assign(Count(start.c) * Count(s), 0.0);
  start.means.assign(d * Count(s + 1), 0.0);  // slot s: the mean of all samples, dropped below
  start.covs.assign(d * d * Count(s + 1), 0.0);
  start.invs.assign(d * d * Count(s + 1), 0.0);
  for (std::int32_t g = 0; g <= s; ++g) {
    const double* row = sums.data() + Count(g) * (d + 1);
    const double n = row[0] > 0 ? row[0] : sums[Count(s) * (d + 1)];
    const double* sum = row[0] > 0 ? row + 1 : sums.data() + Count(s) * (d + 1) + 1;
    for (std::size_t j = 0; j < d; ++j) start.means[Count(g) * d + j] = sum[j] / n;
  }
  const Layout layout{1, s + 1, D};
  const std::vector<double> stats =
      SumOverBlocks(data.N, layout.Width(), options.threads, interrupt, [&](std::int32_t b, double* out) {
        const std::int32_t first = b * FitBlockSize, last = std::min(data.N, first + FitBlockSize);
        std::vector<double> scratch(d);
        for (std::int32_t i = first; i < last; ++i) {
          const double* x = data.X + Count(i) * d;
          for (const std::int32_t slot : {labels[Count(i)], s}) {
            out[layout.R(slot)] += 1;
            out[layout.A(slot)] += 1;
            AddShifted(x, start.means.data() + Count(slot) * d, 1.0, D, scratch.data(), out + layout.S1(slot),
                       out + layout.S2(slot));
          }
        }
      });
  const double all = stats[layout.R(s)];
  const double units = static_cast<double>(options.units.size());
  for (std::int32_t g = 0; g <= s; ++g) {
    const std::int32_t from = stats[layout.R(g)] > 0 ? g : s;  // an empty group takes all samples' moments
    const double n = stats[layout.R(from)];
    double* mean = start.means.data() + Count(g) * d;
    const double* S1 = stats.data() + layout.S1(from);
    for (std::size_t j = 0; j < d; ++j) mean[j] = start.means[Count(from) * d + j] + S1[j] / n;
    if (!TakeCovariance(layout, stats.data(), from, true, options.reg, n, start.covs.data() + Count(g) * d * d,
                        start.invs.data() + Count(g) * d * d)) {
      Refuse("the starting covariance of " + GroupName(g) +
             " is not positive definite: give RegularizationValue above 0 (or more samples per group)");
    }
    if (g < s) {
      for (std::int32_t u : options.units) {
        start.pi[Count(u) + Count(g) * Count(start.c)] = stats[layout.R(g)] / all / units;
      }
    }
  }
  start.means.resize(d * Count(s));
  start.covs.resize(d * d * Count(s));
  start.invs.resize(d * d * Count(s));
  return start;
}

namespace {

// Uniform doubles in [0, 1) from a 64-bit generator, the same on every platform.
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : engine_(seed) {}
  double operator()() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }

 private:
  std::mt19937_64 engine_;
};

double SquaredDistance(const double* x, const double* y, std::int32_t D) {
  double sum = 0.0;
  for (std::int32_t j = 0; j < D; ++j) {
    const double t = x[j] - y[j];
    sum += t * t;
  }
  return sum;
}

// A sample drawn with probability proportional to its weight: a block in proportion to
// its sum (the sums accumulated in block order), then a sample within it (its weights
// accumulated in sample order). -1 when every weight is 0.
std::int32_t Draw(const std::vector<double>& weight, const std::vector<double>& block_sums, Uniform& uniform) {
  double total = 0.0;
  for (double v : block_sums) total += v;
  const double u1 = uniform(), u2 = uniform();
  if (!(total > 0)) return -1;
  const double target = u1 * total;
  std::size_t b = 0;
  double running = 0.0;
  for (; b + 1 < block_sums.size(); ++b) {
    running += block_sums[b];
    if (running > target) break;
  }
  while (!(block_sums[b] > 0)) --b;  // rounding at the end: the last block with weight
  const std::size_t first = b * Count(FitBlockSize);
  const std::size_t last = std::min(weight.size(), first + Count(FitBlockSize));
  const double within = u2 * block_sums[b];
  double sum = 0.0;
  std::size_t chosen = first;
  for (std::size_t i = first; i < last; ++i) {
    if (weight[i] > 0) chosen = i;
    sum += weight[i];
    if (sum > within) break;
  }
  return static_cast<std::int32_t>(chosen);
}

}  // namespace

std::vector<std::int32_t> KMeansPlusPlusLabels(const FitData& data, std::int32_t s, std::uint64_t seed, int threads,
                                                InterruptCheck* interrupt) {
  CheckData(data);
  if (s < 1) Refuse("the number of groups must be at least 1");
  const std::int32_t N = data.N, D = data.D;
  const std::size_t d = Count(D);
  const std::int32_t blocks = BlockCount(N);
  Uniform uniform(seed);
  std::vector<double> centres(d * Count(s));
  std::vector<double> nearest(Count(N), std::numeric_limits<double>::infinity());
  std::vector<double> block_sums(Count(blocks));
  auto for_blocks = [&](const std::function<void(std::int32_t, std::int32_t, std::int32_t)>& body) {
    const std::exception_ptr failure = ForEachIndex(
        blocks, ThreadCount(threads, blocks),
        [&](std::int64_t b) {
          const auto block = static_cast<std::int32_t>(b);
          body(block, block * FitBlockSize, std::min(N, (block + 1) * FitBlockSize));
        },
        interrupt);
    if (failure) std::rethrow_exception(failure);
  };
  for (std::int32_t g = 0; g < s; ++g) {
    std::int32_t pick = g == 0 ? -1 : Draw(nearest, block_sums, uniform);
    if (pick < 0) pick = std::min(N - 1, static_cast<std::int32_t>(uniform() * N));
    std::copy(data.X + Count(pick) * d, data.X + Count(pick + 1) * d, centres.begin() + Count(g) * d);
    for_blocks([&](std::int32_t b, std::int32_t first, std::int32_t last) {
      double sum = 0.0;
      for (std::int32_t i = first; i < last; ++i) {
        const double dist = SquaredDistance(data.X + Count(i) * d, centres.data() + Count(g) * d, D);
        if (dist < nearest[Count(i)]) nearest[Count(i)] = dist;
        sum += nearest[Count(i)];
      }
      block_sums[Count(b)] = sum;
    });
  }
  std::vector<std::int32_t> labels(Count(N), -1);
  const std::size_t width = Count(s) * (d + 1) + 1;  // per group: count, sums; then changes
  for (int step = 0; step <= LloydSteps; ++step) {
    std::vector<double> sums(width * Count(blocks), 0.0);
    for_blocks([&](std::int32_t b, std::int32_t first, std::int32_t last) {
      double* out = sums.data() + Count(b) * width;
      for (std::int32_t i = first; i < last; ++i) {
        const double* x = data.X + Count(i) * d;
        std::int32_t best = 0;
        double best_dist = SquaredDistance(x, centres.data(), D);
        for (std::int32_t g = 1; g < s; ++g) {
          const double dist = SquaredDistance(x, centres.data() + Count(g) * d, D);
          if (dist < best_dist) best = g, best_dist = dist;
        }
        if (labels[Count(i)] != best) out[width - 1] += 1;
        labels[Count(i)] = best;
        double* row = out + Count(best) * (d + 1);
        row[0] += 1;
        for (std::size_t j = 0; j < d; ++j) row[1 + j] += x[j];
      }
    });
    const std::vector<double> total = CombineBlocks(sums, width, Count(blocks));
    if (total[width - 1] == 0 || step == LloydSteps) break;
    for (std::int32_t g = 0; g < s; ++g) {
      const double* row = total.data() + Count(g) * (d + 1);
      if (row[0] > 0) {
        for (std::size_t j = 0; j < d; ++j) centres[Count(g) * d + j] = row[1 + j] / row[0];
      }
    }
  }
  return labels;
}

}  // namespace quorvane
