#include "fit/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "common/error.h"
#include "eval/array_routines.h"
#include "eval/unit_catalogue.h"
#include "fit/block_sums.h"
#include "fit/block_tree.h"

namespace quorvane {
namespace {

std::size_t Count(std::int32_t v) { return static_cast<std::size_t>(v); }

[[noreturn]] void Refuse(const std::string& message) { throw Error(message, "quorvane:fitOptions"); }

std::string GroupName(std::int32_t g) { return "group " + std::to_string(g + 1); }

// A covariance from the shifted sums (the mean moved by S1 / A unless it is held), over
// the group's responsibility, plus reg on the diagonal; into `cov` and its inverse into
// `inv` when it is positive definite and finite. False, leaving both alone, otherwise.
bool TakeCovariance(const EMLayout& layout, const double* stats, std::int32_t g, bool mean_moves, double reg,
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
MixtureParameters MStep(std::int32_t samples, const MixtureParameters& model, const std::vector<double>& stats,
                        const FitOptions& options, bool weights_only, StepRecord& record) {
  const EMLayout layout{model.c, model.s, model.D};
  MixtureParameters next = model;
  const std::size_t d = Count(model.D);
  const double N = samples;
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

// Checks the options; returns the allowed unit kinds.
std::vector<bool> CheckOptions(const FitOptions& options) {
  std::vector<bool> allowed = Allowed(options);
  if (options.max_iter < 0) Refuse("MaxIter must be 0 or more");
  if (!(options.tol >= 0)) Refuse("TolFun must be 0 or more");
  if (!(options.reg >= 0) || !std::isfinite(options.reg)) Refuse("RegularizationValue must be a finite value of 0 or more");
  return allowed;
}

void CheckSamples(const FitData& data) {
  if (data.N < 1) Refuse("X must hold at least one sample");
  const std::size_t d = Count(data.D);
  for (std::int32_t i = 0; i < data.N; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      if (!std::isfinite(data.X[Count(i) * d + j])) {
        Refuse("X must hold finite values, but sample " + std::to_string(std::int64_t{i} + 1) +
               " holds NaN or infinity");
      }
    }
  }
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

InProcessSamples::InProcessSamples(const FitData& data, int threads, InterruptCheck* interrupt,
                                   const std::vector<std::int32_t>* labels)
    : run_(data), threads_(threads), interrupt_(interrupt), labels_(labels) {
  CheckSamples(data);
}

std::vector<double> InProcessSamples::Sample(std::int32_t i) {
  const std::size_t d = Count(run_.D);
  return std::vector<double>(run_.X + Count(i) * d, run_.X + Count(i + 1) * d);
}

// Runs body(b) for every block, on the samples' threads in any order. Raises the first
// failing block's error (or the interrupt).
void InProcessSamples::ForEachBlock(const std::function<void(std::int32_t)>& body) {
  const std::exception_ptr failure =
      ForEachIndex(run_.Blocks(), threads_ > 0 ? threads_ : CoreCount(),
                   [&](std::int64_t b) { body(static_cast<std::int32_t>(b)); }, interrupt_);
  if (failure) std::rethrow_exception(failure);
}

// Runs body(b, out) for every block, and returns the blocks' vectors of `width` doubles
// combined by the block tree.
std::vector<double> InProcessSamples::SumOverBlocks(std::size_t width,
                                                    const std::function<void(std::int32_t, double*)>& body) {
  const std::int32_t blocks = run_.Blocks();
  std::vector<double> sums(width * Count(blocks), 0.0);
  ForEachBlock([&](std::int32_t b) { body(b, sums.data() + static_cast<std::size_t>(b) * width); });
  return CombineBlocks(sums, width, Count(blocks));
}

std::vector<double> InProcessSamples::EMStatistics(const MixtureParameters& model) {
  const EMBlocks blocks(run_, model);
  return SumOverBlocks(blocks.Width(), [&](std::int32_t b, double* out) { blocks.Block(b, out); });
}

std::vector<double> InProcessSamples::NearestBlockSums(const std::vector<double>& centres, std::int32_t count) {
  // The distances to the nearest centre are kept from call to call: when a call asks for
  // one more centre, the minimum over the first count centres is the minimum of the kept
  // one and the newest centre's, exactly as the minimum over all of them.
  const bool incremental = count == nearest_count_ + 1 && nearest_.size() == Count(run_.N);
  nearest_.resize(Count(run_.N));
  const std::size_t d = Count(run_.D);
  std::vector<double> sums(Count(run_.Blocks()));
  const double* from = incremental ? centres.data() + Count(count - 1) * d : centres.data();
  const std::int32_t taken = incremental ? 1 : count;
  const bool first = !incremental || nearest_count_ == 0;
  ForEachBlock([&](std::int32_t b) {
    double* distances = nearest_.data() + Count(run_.Begin(b));
    std::vector<double> fresh(Count(run_.End(b) - run_.Begin(b)));
    NearestDistancesBlock(run_, b, from, taken, fresh.data());
    double sum = 0.0;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (first || fresh[i] < distances[i]) distances[i] = fresh[i];
      sum += distances[i];
    }
    sums[Count(b)] = sum;
  });
  nearest_count_ = count;
  return sums;
}

std::vector<double> InProcessSamples::CandidateBlockSums(const std::vector<double>& centres, std::int32_t count) {
  if (count != nearest_count_ + 1 || nearest_.size() != Count(run_.N)) NearestBlockSums(centres, count - 1);
  std::vector<double> sums(Count(run_.Blocks()));
  const double* candidate = centres.data() + Count(count - 1) * Count(run_.D);
  ForEachBlock([&](std::int32_t b) {
    const double* kept = nearest_.data() + Count(run_.Begin(b));
    std::vector<double> fresh(Count(run_.End(b) - run_.Begin(b)));
    NearestDistancesBlock(run_, b, candidate, 1, fresh.data());
    double sum = 0.0;
    for (std::size_t i = 0; i < fresh.size(); ++i) sum += fresh[i] < kept[i] ? fresh[i] : kept[i];
    sums[Count(b)] = sum;
  });
  return sums;
}

std::vector<double> InProcessSamples::NearestDistances(const std::vector<double>& centres, std::int32_t count,
                                                       std::int32_t block) {
  if (count != nearest_count_) NearestBlockSums(centres, count);
  return std::vector<double>(nearest_.begin() + run_.Begin(block), nearest_.begin() + run_.End(block));
}

std::vector<double> InProcessSamples::LabelSums(std::int32_t s, const std::vector<double>* centres) {
  const Labels labels{s, centres ? centres->data() : nullptr, labels_ ? labels_->data() : nullptr};
  return SumOverBlocks(LabelSumsWidth(s, run_.D),
                       [&](std::int32_t b, double* out) { LabelSumsBlock(run_, b, labels, out); });
}

std::vector<double> InProcessSamples::LabelShifted(std::int32_t s, const std::vector<double>* centres,
                                                   const std::vector<double>& means) {
  const Labels labels{s, centres ? centres->data() : nullptr, labels_ ? labels_->data() : nullptr};
  const EMLayout layout{1, s + 1, run_.D};
  return SumOverBlocks(layout.Width(),
                       [&](std::int32_t b, double* out) { LabelShiftedBlock(run_, b, labels, means.data(), out); });
}

FitReport FitFrom(FitSamples& samples, MixtureParameters& model, const FitOptions& options,
                  const FitProgress& progress) {
  const std::vector<bool> allowed = CheckOptions(options);
  const std::int32_t N = samples.N();
  if (model.D != samples.D()) Refuse("the start's means must hold " + std::to_string(samples.D()) + " values");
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
    std::vector<double> stats = samples.EMStatistics(model);
    StepRecord record;
    record.log_likelihood = stats[0] / N;
    record.undefined = static_cast<std::int64_t>(stats[1]);
    const bool fell = check_monotone && report.iterations > 0 &&
                      record.log_likelihood < report.steps.back().log_likelihood;
    if (fell) {
      // The full step lowered the likelihood: take the weights' step from where it started.
      report.steps.back().weights_only = true;
      model = MStep(N, previous, previous_stats, options, true, report.steps.back());
      stats = samples.EMStatistics(model);
      record.log_likelihood = stats[0] / N;
      record.undefined = static_cast<std::int64_t>(stats[1]);
    }
    report.steps.push_back(record);
    report.log_likelihood = record.log_likelihood;
    const EMLayout layout{model.c, model.s, model.D};
    report.group_responsibility.assign(Count(model.s), 0.0);
    for (std::int32_t g = 0; g < model.s; ++g) {
      for (std::int32_t u = 0; u < model.c; ++u) report.group_responsibility[Count(g)] += stats[layout.R(g) + Count(u)];
    }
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
        char text[96];
        std::snprintf(text, sizeof text, "converged: the average log-likelihood gained %.3g in the last step", gain);
        report.message = text;
        break;
      }
    }
    if (report.iterations >= options.max_iter) {
      report.message = "stopped after MaxIter = " + std::to_string(options.max_iter) + " steps";
      break;
    }
    previous = model;
    previous_stats = std::move(stats);
    model = MStep(N, previous, previous_stats, options, false, report.steps.back());
    ++report.iterations;
  }
  return report;
}

FitReport FitFrom(const FitData& data, MixtureParameters& model, const FitOptions& options, InterruptCheck* interrupt,
                  const FitProgress& progress) {
  InProcessSamples samples(data, options.threads, interrupt);
  return FitFrom(samples, model, options, progress);
}

MixtureParameters StartFromGroups(FitSamples& samples, std::int32_t s, const std::vector<double>* centres,
                                  const FitOptions& options) {
  CheckOptions(options);
  if (s < 1) Refuse("the number of groups must be at least 1");
  const std::int32_t D = samples.D();
  const std::size_t d = Count(D);
  // First the counts and sums of each group and of all samples (slot s), then the shifted
  // sums about those means: the hard-assignment M-step with Gaussian weights.
  const std::vector<double> sums = samples.LabelSums(s, centres);
  const std::size_t row = d + 1;
  std::vector<double> means(d * Count(s + 1));
  for (std::int32_t g = 0; g <= s; ++g) {
    const std::int32_t from = sums[Count(g) * row] > 0 ? g : s;  // an empty group: all samples'
    for (std::size_t j = 0; j < d; ++j) means[Count(g) * d + j] = sums[Count(from) * row + 1 + j] / sums[Count(from) * row];
  }
  const std::vector<double> stats = samples.LabelShifted(s, centres, means);
  const EMLayout layout{1, s + 1, D};
  MixtureParameters start;
  start.c = UnitsPerGroup(options);
  start.s = s;
  start.D = D;
  start.pi.assign(Count(start.c) * Count(s), 0.0);
  start.means.assign(d * Count(s), 0.0);
  start.covs.assign(d * d * Count(s), 0.0);
  start.invs.assign(d * d * Count(s), 0.0);
  const double all = stats[layout.R(s)];
  const double units = static_cast<double>(options.units.size());
  for (std::int32_t g = 0; g < s; ++g) {
    const std::int32_t from = stats[layout.R(g)] > 0 ? g : s;
    const double n = stats[layout.R(from)];
    const double* S1 = stats.data() + layout.S1(from);
    for (std::size_t j = 0; j < d; ++j) start.means[Count(g) * d + j] = means[Count(from) * d + j] + S1[j] / n;
    if (!TakeCovariance(layout, stats.data(), from, true, options.reg, n, start.covs.data() + Count(g) * d * d,
                        start.invs.data() + Count(g) * d * d)) {
      Refuse("the starting covariance of " + GroupName(g) +
             " is not positive definite: give RegularizationValue above 0 (or more samples per group)");
    }
    for (std::int32_t u : options.units) start.pi[Count(u) + Count(g) * Count(start.c)] = stats[layout.R(g)] / all / units;
  }
  return start;
}

MixtureParameters StartFromLabels(const FitData& data, std::int32_t s, const std::vector<std::int32_t>& labels,
                                  const FitOptions& options, InterruptCheck* interrupt) {
  if (labels.size() != Count(data.N)) Refuse("the labels must give one group per sample");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0 || labels[i] >= s) {
      Refuse("the labels must be group numbers from 1 to " + std::to_string(s) + "; sample " + std::to_string(i + 1) +
             " has " + std::to_string(labels[i] + 1));
    }
  }
  InProcessSamples samples(data, options.threads, interrupt, &labels);
  return StartFromGroups(samples, s, nullptr, options);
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

// A sample drawn with probability proportional to its squared distance to the nearest of
// the first `count` centres: a block in proportion to its sum (the sums accumulated in
// block order), then a sample within it (its distances accumulated in sample order). -1
// when every distance is 0.
std::int32_t Draw(FitSamples& samples, const std::vector<double>& centres, std::int32_t count,
                  const std::vector<double>& block_sums, Uniform& uniform) {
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
  const std::vector<double> weight = samples.NearestDistances(centres, count, static_cast<std::int32_t>(b));
  const double within = u2 * block_sums[b];
  double sum = 0.0;
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < weight.size(); ++i) {
    if (weight[i] > 0) chosen = i;
    sum += weight[i];
    if (sum > within) break;
  }
  return static_cast<std::int32_t>(b * Count(FitBlockSize) + chosen);
}

}  // namespace

std::vector<double> KMeansPlusPlusCentres(FitSamples& samples, std::int32_t s, std::uint64_t seed) {
  if (s < 1) Refuse("the number of groups must be at least 1");
  const std::int32_t N = samples.N();
  const std::size_t d = Count(samples.D());
  Uniform uniform(seed);
  std::vector<double> centres(d * Count(s));
  std::vector<double> block_sums;
  const int trials = 2 + static_cast<int>(std::floor(std::log(static_cast<double>(s))));
  for (std::int32_t g = 0; g < s; ++g) {
    std::int32_t pick = -1;
    if (g == 0) {
      pick = std::min(N - 1, static_cast<std::int32_t>(uniform() * N));
    } else {
      double best = 0.0;
      for (int t = 0; t < trials; ++t) {
        std::int32_t candidate = Draw(samples, centres, g, block_sums, uniform);
        if (candidate < 0) candidate = std::min(N - 1, static_cast<std::int32_t>(uniform() * N));
        const std::vector<double> x = samples.Sample(candidate);
        std::copy(x.begin(), x.end(), centres.begin() + static_cast<std::ptrdiff_t>(Count(g) * d));
        double potential = 0.0;
        for (double v : samples.CandidateBlockSums(centres, g + 1)) potential += v;
        if (t == 0 || potential < best) best = potential, pick = candidate;
      }
    }
    const std::vector<double> x = samples.Sample(pick);
    std::copy(x.begin(), x.end(), centres.begin() + static_cast<std::ptrdiff_t>(Count(g) * d));
    if (g + 1 < s) block_sums = samples.NearestBlockSums(centres, g + 1);
  }
  // Lloyd's steps: each group's centre moves to the mean of the samples nearest to it (an
  // empty group's stays), until no centre moves.
  for (int step = 0; step < LloydSteps; ++step) {
    const std::vector<double> sums = samples.LabelSums(s, &centres);
    std::vector<double> moved = centres;
    for (std::int32_t g = 0; g < s; ++g) {
      const double* row = sums.data() + Count(g) * (d + 1);
      if (row[0] > 0) {
        for (std::size_t j = 0; j < d; ++j) moved[Count(g) * d + j] = row[1 + j] / row[0];
      }
    }
    if (moved == centres) break;
    centres = std::move(moved);
  }
  return centres;
}

bool Collapsed(const FitReport& report, std::int32_t D) {
  for (double r : report.group_responsibility) {
    if (r < D + 1.0) return true;
  }
  return false;
}

std::size_t BestStart(const std::vector<double>& log_likelihoods, const std::vector<bool>& collapsed) {
  std::size_t best = 0;
  // The ranking: not collapsed before collapsed, then the larger log-likelihood (NaN last).
  auto better = [&](std::size_t a, std::size_t b) {
    if (collapsed[a] != collapsed[b]) return !collapsed[a];
    if (std::isnan(log_likelihoods[b])) return !std::isnan(log_likelihoods[a]);
    return log_likelihoods[a] > log_likelihoods[b];
  };
  for (std::size_t r = 1; r < log_likelihoods.size(); ++r) {
    if (better(r, best)) best = r;
  }
  return best;
}

std::vector<std::int32_t> KMeansPlusPlusLabels(const FitData& data, std::int32_t s, std::uint64_t seed, int threads,
                                                InterruptCheck* interrupt) {
  InProcessSamples samples(data, threads, interrupt);
  const std::vector<double> centres = KMeansPlusPlusCentres(samples, s, seed);
  std::vector<std::int32_t> labels(Count(data.N));
  for (std::int32_t i = 0; i < data.N; ++i) {
    labels[Count(i)] = NearestCentre(data.X + Count(i) * Count(data.D), centres.data(), s, data.D).centre;
  }
  return labels;
}

}  // namespace quorvane
