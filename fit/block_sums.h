// The sums a fit forms of one block of samples: what the in-process fit computes on its
// threads, and what a process holding a run of whole blocks (a Dask chunk) computes of its
// own. A run (fit.h's SampleRun) is D x N samples, column-major, whose first sample is
// sample first_block x FitBlockSize of the fit; its blocks are numbered from 0 within the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fit/fit.h"

namespace quorvane {

// The E-step's statistics of a block, and of labelled samples (c = 1): the log-likelihoods'
// sum, the samples with undefined responsibilities, then for each group g its
// responsibilities per unit R_ug, the weight function's sum A_g, the samples at a pole, and
// the shifted sums S1 = sum a (x - mean_g) and S2 = sum a (x - mean_g)(x - mean_g)' (its
// upper triangle, column by column).
struct EMLayout {
  std::int32_t c, s, D;
  std::size_t P() const { return static_cast<std::size_t>(D) * (static_cast<std::size_t>(D) + 1) / 2; }
  std::size_t Group() const { return static_cast<std::size_t>(c) + 2 + static_cast<std::size_t>(D) + P(); }
  std::size_t Width() const { return 2 + static_cast<std::size_t>(s) * Group(); }
  std::size_t R(std::int32_t g) const { return 2 + static_cast<std::size_t>(g) * Group(); }
  std::size_t A(std::int32_t g) const { return R(g) + static_cast<std::size_t>(c); }
  std::size_t Poles(std::int32_t g) const { return A(g) + 1; }
  std::size_t S1(std::int32_t g) const { return A(g) + 2; }
  std::size_t S2(std::int32_t g) const { return S1(g) + static_cast<std::size_t>(D); }
};

// The E-step at one model, block by block of a run.
class EMBlocks {
 public:
  EMBlocks(const SampleRun& run, const MixtureParameters& model);
  ~EMBlocks();
  EMBlocks(const EMBlocks&) = delete;
  EMBlocks& operator=(const EMBlocks&) = delete;
  std::size_t Width() const { return layout_.Width(); }
  // Adds block b's statistics into `out`. Raises the scorer's refusals (the first failing
  // sample's).
  void Block(std::int32_t b, double* out) const;

 private:
  struct Plan;
  SampleRun run_;
  const MixtureParameters& model_;
  EMLayout layout_;
  std::unique_ptr<Plan> plan_;
};

// Where a sample's group comes from: its nearest of s centres (D x s, column-major; the
// lower group on ties), or a label given with the samples (0 .. s - 1).
struct Labels {
  std::int32_t s = 0;
  const double* centres = nullptr;  // null: the labels below
  const std::int32_t* given = nullptr;  // one per sample of the run
};

// The nearest to x of `count` centres (D x count) by squared Euclidean distance, the lower
// one on ties, and that distance (centre 0 and distance 0 when count is 0).
struct Nearest {
  std::int32_t centre;
  double distance;
};
Nearest NearestCentre(const double* x, const double* centres, std::int32_t count, std::int32_t D);

// Per group, and for all samples (slot s), the count and the sums of the samples:
// (s + 1) x (D + 1) values.
std::size_t LabelSumsWidth(std::int32_t s, std::int32_t D);
void LabelSumsBlock(const SampleRun& run, std::int32_t b, const Labels& labels, double* out);

// The shifted sums of labelled samples about `means` (D x (s + 1): each group's, then all
// samples'): the EMLayout of c = 1 and s + 1 groups, every sample of weight 1 in its group
// and in slot s.
void LabelShiftedBlock(const SampleRun& run, std::int32_t b, const Labels& labels, const double* means, double* out);

// The squared Euclidean distance of each sample of block b to the nearest of the first
// `count` centres (D x count), into `distances` (the block's rows); returns their sum in
// sample order.
double NearestDistancesBlock(const SampleRun& run, std::int32_t b, const double* centres, std::int32_t count,
                             double* distances);

}  // namespace quorvane
