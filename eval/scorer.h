// Scoring of a whole sample matrix: the module's evaluator.
//
// Gives exactly the bits, and raises exactly the error, of ScoreReference, but does every
// sample-independent step once per call: each group's eigen-decomposition and
// log-determinant, the leading terms of every unit's log-density, the weights of the
// likelihood total, and the extended numbers, which are initialised once per thread.
// An exponential is reused where a unit's log-density repeats exactly. Samples are scored
// on several threads; worker threads never touch the host, and an error is carried back
// and raised on the calling thread: the one that scoring sample by sample, group by group
// would raise first.
#pragma once

#include "eval/eval_sample.h"
#include "eval/model.h"

namespace quorvane {

// Number of worker threads a call uses by default: the environment variable
// QUORVANE_NUM_THREADS if it holds a positive integer, otherwise every core.
int DefaultThreadCount();

// Scores every sample and writes all five results. results.unit_post, group_post and
// maha may be null when the caller does not want them; nll and ll must be given.
// threads < 1 means DefaultThreadCount(), fewer for calls too small to repay a thread;
// a positive count is used as given (at most one thread per 16 samples). The results do
// not depend on the thread count.
void Score(const Problem& problem, const Results& results, int threads = 0);

}  // namespace quorvane
