// Fitting a mixture by expectation-maximisation, with the scorer's exact responsibilities.
//
// The model is the one quorvane scores: s groups, each with the first c unit kinds of the
// catalogue sharing the group's mean and covariance, and weights Pi (c x s). A fit allows
// some unit kinds (`units`); the others keep weight 0. One EM step:
//   E: the scorer's unit posteriors r_iug and squared Mahalanobis distances m_ig, and each
//      unit's weight function w_u(m) = -2 dl_u/dm (UnitWeight, unit_catalogue.h);
//   M: Pi(u, g) = sum_i r_iug / N;  a_ig = sum_u r_iug w_u(m_ig);
//      mean_g = sum_i a_ig x_i / sum_i a_ig;
//      C_g = sum_i a_ig (x_i - mean_g)(x_i - mean_g)' / sum_i sum_u r_iug + reg I;
//      CInv_g its inverse (Cholesky).
// With Gaussian units alone this is the usual M-step with regularisation reg.
//
// Sums over samples are formed in blocks of FitBlockSize consecutive samples (block b
// holds samples b FitBlockSize .. (b + 1) FitBlockSize - 1, each block summed in sample
// order) and the blocks' sums combined by a fixed binary tree over block indices
// (BlockTree): the same bits whatever the number of threads and however the samples are
// split into runs of whole blocks. The covariance sums are taken about the mean the step
// starts from (shifted, so that no raw second moments lose the digits).
//
// The E-step leaves out the units of weight 0 (those the fit does not allow, and any whose
// weight fell to 0): their densities are not formed, so a unit the fit does not use can
// neither refuse a sample nor make its responsibilities undefined (the Kotz unit's pole at
// a group's mean).
//
// Degenerate cases, each recorded in the step's notes and never giving a NaN parameter:
// - a sample whose responsibilities are undefined (its weighted densities are all 0, or
//   one is infinite: at the Kotz unit's pole) is left out of the step's sums, and counted;
// - a unit with r_iug = 0 adds nothing, whatever its weight function (the cone at its
//   edge); a unit at a pole of its weight function (w infinite, r > 0) keeps its group's
//   mean where it is (the sample lies on it) and adds nothing to the covariance sums;
// - a group whose responsibilities sum to 0 gets weight 0 and keeps its mean and
//   covariance; one whose weight function sums to 0 (only uniform units, or units outside
//   their support, took its samples) keeps its mean and covariance and takes new weights;
// - a covariance that is not positive definite even with reg, or not finite, is not
//   taken: the group keeps its previous covariance (and inverse).
// A step that would lower the log-likelihood (possible with unit kinds other than the
// Gaussian and Student t, for which the step is an EM step) is replaced by the step of
// the weights alone, which is an EM step, and recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "eval/threads.h"

namespace quorvane {

inline constexpr std::int32_t FitBlockSize = 1000;

// A mixture's parameters, column-major as the Octave model holds them.
struct MixtureParameters {
  std::int32_t c = 0, s = 0, D = 0;
  std::vector<double> pi;     // c x s
  std::vector<double> means;  // D x s: column g is group g's mean
  std::vector<double> covs;   // D x D x s
  std::vector<double> invs;   // D x D x s
};

// What is held fixed.
enum FixedPart : unsigned { FixWeights = 1u, FixMeans = 2u, FixCovariances = 4u };

struct FitOptions {
  std::vector<std::int32_t> units = {0};  // allowed unit kinds: distinct, each 0 .. 77
  int max_iter = 100;                     // EM steps at most
  double tol = 1e-6;                      // stop when the average log-likelihood gains less
  double reg = 1e-6;                      // added to the covariances' diagonals
  unsigned fixed = 0;                     // FixedPart flags
  int threads = 0;                        // 0: every core (fewer for small data)
};

// The record of one E-step and the M-step after it.
struct StepRecord {
  double log_likelihood = 0;  // average log-likelihood at the step's starting parameters
  bool weights_only = false;  // the full step would have lowered it: weights alone taken
  std::int64_t undefined = 0;  // samples with undefined responsibilities, left out
  std::vector<std::string> notes;  // degenerate groups and what was done
};

struct FitReport {
  double log_likelihood = 0;  // average log-likelihood of the returned parameters
  // Each group's responsibilities summed over the samples, at the returned parameters.
  std::vector<double> group_responsibility;
  std::vector<StepRecord> steps;  // one per EM step taken, then the final E-step's
  int iterations = 0;
  bool converged = false;
  std::string message;
};

// Called on the calling thread after every E-step with the steps so far.
using FitProgress = std::function<void(const FitReport&)>;

// Samples: D x N, column-major (sample i at X + i D), all finite, in blocks of FitBlockSize
// consecutive samples: block b holds samples Begin(b) .. End(b) - 1. All of a fit's
// samples, or a run of whole blocks of them (fit/block_sums.h).
struct SampleRun {
  const double* X = nullptr;
  std::int32_t N = 0, D = 0;
  std::int32_t Blocks() const { return N / FitBlockSize + (N % FitBlockSize != 0 ? 1 : 0); }
  std::int32_t Begin(std::int32_t b) const { return b * FitBlockSize; }
  std::int32_t End(std::int32_t b) const { return Begin(b) + std::min(FitBlockSize, N - Begin(b)); }
};

// All of a fit's samples, held in this process.
using FitData = SampleRun;

// A fit's samples and the sums it forms of them, wherever the samples are. Every sum is
// formed block by block and combined by the block tree (fit/block_tree.h), so that samples
// held in one process (InProcessSamples) and samples spread over processes in runs of
// whole blocks give the same bits. The fit asks for:
class FitSamples {
 public:
  virtual ~FitSamples() = default;
  virtual std::int32_t N() const = 0;
  virtual std::int32_t D() const = 0;
  // Sample i's D values.
  virtual std::vector<double> Sample(std::int32_t i) = 0;
  // The E-step's statistics at `model` (block_sums.h's EMLayout), combined.
  virtual std::vector<double> EMStatistics(const MixtureParameters& model) = 0;
  // For k-means++: each block's sum of the squared distances of its samples to the nearest
  // of the first `count` centres (D x count), in block order; then one block's distances.
  virtual std::vector<double> NearestBlockSums(const std::vector<double>& centres, std::int32_t count) = 0;
  // The same with centre count - 1 a candidate, not kept: the next call continues from the
  // first count - 1 centres.
  virtual std::vector<double> CandidateBlockSums(const std::vector<double>& centres, std::int32_t count) = 0;
  virtual std::vector<double> NearestDistances(const std::vector<double>& centres, std::int32_t count,
                                               std::int32_t block) = 0;
  // Per group (and for all samples, slot s) the count and sums of the samples, combined;
  // then the shifted sums about `means` (D x (s + 1)). The groups are the nearest of the s
  // centres (D x s) when `centres` is given, else the labels that came with the samples.
  virtual std::vector<double> LabelSums(std::int32_t s, const std::vector<double>* centres) = 0;
  virtual std::vector<double> LabelShifted(std::int32_t s, const std::vector<double>* centres,
                                           const std::vector<double>& means) = 0;
};

// Samples held in this process, their sums formed on `threads` threads (0: every core),
// with `labels` (0 .. s - 1, one per sample) when the start is given as labels. Refuses
// no samples, or a non-finite one (naming the first), with "quorvane:fitOptions".
class InProcessSamples final : public FitSamples {
 public:
  InProcessSamples(const FitData& data, int threads, InterruptCheck* interrupt = nullptr,
                   const std::vector<std::int32_t>* labels = nullptr);
  std::int32_t N() const override { return run_.N; }
  std::int32_t D() const override { return run_.D; }
  std::vector<double> Sample(std::int32_t i) override;
  std::vector<double> EMStatistics(const MixtureParameters& model) override;
  std::vector<double> NearestBlockSums(const std::vector<double>& centres, std::int32_t count) override;
  std::vector<double> CandidateBlockSums(const std::vector<double>& centres, std::int32_t count) override;
  std::vector<double> NearestDistances(const std::vector<double>& centres, std::int32_t count,
                                       std::int32_t block) override;
  std::vector<double> LabelSums(std::int32_t s, const std::vector<double>* centres) override;
  std::vector<double> LabelShifted(std::int32_t s, const std::vector<double>* centres,
                                   const std::vector<double>& means) override;

 private:
  void ForEachBlock(const std::function<void(std::int32_t)>& body);
  std::vector<double> SumOverBlocks(std::size_t width, const std::function<void(std::int32_t, double*)>& body);
  SampleRun run_;
  int threads_;
  InterruptCheck* interrupt_;
  const std::vector<std::int32_t>* labels_;
  std::vector<double> nearest_;  // distances to the nearest of the first nearest_count_ centres
  std::int32_t nearest_count_ = 0;
};

// Runs EM from `model` (c = 1 + the largest allowed unit, s groups) until the average
// log-likelihood gains less than options.tol or options.max_iter steps were taken, and
// leaves the fitted parameters in `model`. Throws quorvane::Error: the scorer's refusals
// for a sample (the first failing one), "quorvane:fitOptions" for unusable options or
// start, "quorvane:memory"; and HostInterrupt when the samples' interrupt throws.
FitReport FitFrom(FitSamples& samples, MixtureParameters& model, const FitOptions& options,
                  const FitProgress& progress = nullptr);
FitReport FitFrom(const FitData& data, MixtureParameters& model, const FitOptions& options,
                  InterruptCheck* interrupt = nullptr, const FitProgress& progress = nullptr);

// Starting parameters from groups of samples (the nearest of `centres`, or the samples'
// own labels when it is null): each group's mean and covariance (+ reg I) of its samples,
// its weight (its share of the samples) divided equally among the allowed units. A group
// without samples gets weight 0, the mean and covariance of all samples.
MixtureParameters StartFromGroups(FitSamples& samples, std::int32_t s, const std::vector<double>* centres,
                                  const FitOptions& options);
// The same from labels 0 .. s-1, one per sample.
MixtureParameters StartFromLabels(const FitData& data, std::int32_t s, const std::vector<std::int32_t>& labels,
                                  const FitOptions& options, InterruptCheck* interrupt = nullptr);

// k-means++ seeding (greedy, as it is commonly run) and Lloyd's steps (at most LloydSteps,
// until the centres no longer move), deterministic for a seed: the first centre is a
// sample drawn uniformly; for each next one, 2 + floor(ln s) candidates are drawn, each
// with probability proportional to its squared Euclidean distance to the nearest centre
// (a block drawn in proportion to its sum, then a sample within it; when every distance
// is 0, uniformly), and the one that leaves the smallest sum of squared distances is kept
// (the first among equals). Returns the centres (D x s); a sample's group is its nearest
// centre (the lower group on ties).
inline constexpr int LloydSteps = 20;
std::vector<double> KMeansPlusPlusCentres(FitSamples& samples, std::int32_t s, std::uint64_t seed);
// The groups (0 .. s-1) of the samples after KMeansPlusPlusCentres.
std::vector<std::int32_t> KMeansPlusPlusLabels(const FitData& data, std::int32_t s, std::uint64_t seed,
                                                int threads, InterruptCheck* interrupt = nullptr);

// Several starts: a fit in which some group's responsibilities sum to less than D + 1
// samples rests that group's covariance on too few samples, and near such fits the
// likelihood has no maximum (a group shrinking onto a few samples makes it grow without
// bound): it has collapsed. The start kept is the one with the best final average
// log-likelihood among the fits that did not collapse (among all when every one did; NaN
// never, unless all are), the first among equals.
bool Collapsed(const FitReport& report, std::int32_t D);
std::size_t BestStart(const std::vector<double>& log_likelihoods, const std::vector<bool>& collapsed);

// Free parameters of a fit: the allowed weights less one, the means and covariances (those
// not held fixed).
std::int64_t FreeParameters(std::int32_t s, std::int32_t D, const FitOptions& options);

}  // namespace quorvane
