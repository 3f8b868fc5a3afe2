// The straightforward per-sample evaluator and the loop over samples built on it.
//
// This is the reference evaluator: it repeats every step for every sample exactly as the
// model's definition reads (geometry, eigen-decomposition, log-densities, mixing with MPFR
// at 100 bits in its widest exponent range, which is that of an unbounded range while
// every log-density lies within about +-3.2e18). The module scores with the faster
// ScoringPlan (scorer.h), which gives the same bits; the tests and benchmarks compare the
// two.
#pragma once

#include "common/problem.h"

namespace quorvane {

// Sample x's s squared Mahalanobis distances and c*s unit log-densities, group by group
// (its geometry and eigen-decomposition, then each unit of the catalogue). Throws as
// EvalSample does.
void LogDensities(const Model& model, const double* x, double* maha, double* log_densities);

// Scores sample x (D values) against the model: writes its log-likelihood, the c*s unit
// posteriors, the s group posteriors and the s squared Mahalanobis distances. Throws
// quorvane::Error for the eigen-solver failure and the unit catalogue's refusals.
void EvalSample(const Model& model, const double* x, double* ll, double* unit_post,
                double* group_post, double* maha);

// Calls EvalSample for every sample in column order, then writes -(sum of ll) / N. Every
// result must be given.
void ScoreReference(const Problem& problem, const Results& results);

}  // namespace quorvane
