#include "fit/block_sums.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/error.h"
#include "eval/scorer.h"
#include "eval/unit_catalogue.h"

namespace quorvane {
namespace {

std::size_t Count(std::int32_t v) { return static_cast<std::size_t>(v); }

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
// diff and scaled are scratch of AddShiftedTile x ShiftedStride(D) doubles.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));
constexpr std::int32_t LaneStride = 8;
constexpr std::int32_t AddShiftedTile = 32;

// The scratch rows' length: D rounded up to the vector width.
std::size_t ShiftedStride(std::int32_t D) { return (Count(D) + LaneStride - 1) / LaneStride * LaneStride; }

template <typename V, int W>
__attribute__((always_inline)) inline void AddShiftedKernel(const double* const* x, const double* a, std::int32_t count,
                                                           const double* mean, std::int32_t D, double* diff,
                                                           double* scaled, double* S1, double* S2) {
  const std::size_t stride = ShiftedStride(D);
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

std::int32_t LabelOf(const SampleRun& run, const Labels& labels, std::int32_t i) {
  if (labels.centres) return NearestCentre(run.X + Count(i) * Count(run.D), labels.centres, labels.s, run.D).centre;
  const std::int32_t label = labels.given[Count(i)];
  if (label < 0 || label >= labels.s) {
    throw Error("the labels must be group numbers from 1 to " + std::to_string(labels.s), "quorvane:fitOptions");
  }
  return label;
}

}  // namespace

// The scorer's plan over the run at the model, the units' weight functions (which depend
// on D and the unit's table row only, not on the group), and how many samples are scored
// at once: as many as keep their posteriors within about 8 MB, at most a block.
struct EMBlocks::Plan {
  Problem problem;
  ScoringPlan scoring;
  std::vector<PreparedUnit> units;
  std::int32_t scored_at_once;
  Plan(const SampleRun& run, const MixtureParameters& model)
      : problem(MakeProblem(run, model)),
        scoring(problem, 1, true, /*zero_weight_units_absent=*/true),
        scored_at_once(static_cast<std::int32_t>(std::clamp<std::size_t>(
            (std::size_t{1} << 20) / (Count(model.c) * Count(model.s) + Count(model.s) + 1), 1, Count(FitBlockSize)))) {
    for (std::int32_t u = 0; u < model.c; ++u) units.push_back(PrepareUnit(u, static_cast<double>(model.D), 0.0));
  }
  static Problem MakeProblem(const SampleRun& run, const MixtureParameters& model) {
    Problem p;
    p.X = run.X;
    p.N = run.N;
    p.model.c = model.c;
    p.model.s = model.s;
    p.model.D = model.D;
    p.model.pi = model.pi.data();
    const std::size_t D = Count(model.D);
    for (std::int32_t g = 0; g < model.s; ++g) {
      p.model.groups.push_back({model.means.data() + Count(g) * D, model.covs.data() + Count(g) * D * D,
                                model.invs.data() + Count(g) * D * D});
    }
    return p;
  }
};

EMBlocks::EMBlocks(const SampleRun& run, const MixtureParameters& model)
    : run_(run), model_(model), layout_{model.c, model.s, model.D}, plan_(std::make_unique<Plan>(run, model)) {}

EMBlocks::~EMBlocks() = default;

void EMBlocks::Block(std::int32_t b, double* stats) const {
  const std::int32_t c = model_.c, s = model_.s, D = model_.D;
  const std::size_t K = Count(c) * Count(s);
  const std::int32_t at_once = plan_->scored_at_once;
  std::vector<double> ll(Count(at_once)), post(Count(at_once) * K), maha(Count(at_once) * Count(s));
  std::vector<double> diff(Count(AddShiftedTile) * ShiftedStride(D)), scaled(diff.size()), weight(Count(at_once));
  std::vector<const double*> rows(Count(at_once));
  std::vector<std::uint8_t> defined(Count(at_once));
  const std::int32_t end = run_.End(b);
  for (std::int32_t start = run_.Begin(b); start < end; start += at_once) {
    const std::int32_t n = std::min(at_once, end - start);
    plan_->scoring.ScoreSamples({nullptr, ll.data(), post.data(), nullptr, maha.data()}, start, n);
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
          if (r[u] != 0) a += r[u] * UnitWeight(plan_->units[Count(u)], m);
        }
        if (a == 0) continue;
        if (std::isinf(a)) {  // at a pole of a unit that takes the sample
          stats[layout_.Poles(g)] += 1;
          continue;
        }
        stats[layout_.A(g)] += a;
        rows[Count(taken)] = run_.X + Count(start + j) * Count(D);
        weight[Count(taken)] = a;
        ++taken;
      }
      AddShiftedSamples(rows.data(), weight.data(), taken, model_.means.data() + Count(g) * Count(D), D,
                        diff.data(), scaled.data(), stats + layout_.S1(g), stats + layout_.S2(g));
    }
  }
}

Nearest NearestCentre(const double* x, const double* centres, std::int32_t count, std::int32_t D) {
  Nearest nearest{0, 0.0};
  for (std::int32_t g = 0; g < count; ++g) {
    double sum = 0.0;
    const double* centre = centres + Count(g) * Count(D);
    for (std::int32_t j = 0; j < D; ++j) {
      const double t = x[j] - centre[j];
      sum += t * t;
    }
    if (g == 0 || sum < nearest.distance) nearest = {g, sum};
  }
  return nearest;
}

std::size_t LabelSumsWidth(std::int32_t s, std::int32_t D) { return Count(s + 1) * (Count(D) + 1); }

void LabelSumsBlock(const SampleRun& run, std::int32_t b, const Labels& labels, double* out) {
  const std::size_t d = Count(run.D);
  for (std::int32_t i = run.Begin(b); i < run.End(b); ++i) {
    const double* x = run.X + Count(i) * d;
    for (const std::int32_t slot : {LabelOf(run, labels, i), labels.s}) {
      double* row = out + Count(slot) * (d + 1);
      row[0] += 1;
      for (std::size_t j = 0; j < d; ++j) row[1 + j] += x[j];
    }
  }
}

void LabelShiftedBlock(const SampleRun& run, std::int32_t b, const Labels& labels, const double* means, double* out) {
  const EMLayout layout{1, labels.s + 1, run.D};
  const std::size_t d = Count(run.D);
  std::vector<double> scratch(d);
  for (std::int32_t i = run.Begin(b); i < run.End(b); ++i) {
    const double* x = run.X + Count(i) * d;
    for (const std::int32_t slot : {LabelOf(run, labels, i), labels.s}) {
      out[layout.R(slot)] += 1;
      out[layout.A(slot)] += 1;
      AddShifted(x, means + Count(slot) * d, 1.0, run.D, scratch.data(), out + layout.S1(slot), out + layout.S2(slot));
    }
  }
}

double NearestDistancesBlock(const SampleRun& run, std::int32_t b, const double* centres, std::int32_t count,
                             double* distances) {
  double sum = 0.0;
  for (std::int32_t i = run.Begin(b); i < run.End(b); ++i) {
    const double nearest = NearestCentre(run.X + Count(i) * Count(run.D), centres, count, run.D).distance;
    distances[Count(i - run.Begin(b))] = nearest;
    sum += nearest;
  }
  return sum;
}

}  // namespace quorvane
