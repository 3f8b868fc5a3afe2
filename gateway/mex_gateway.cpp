// The Octave / MATLAB entry point: [nll, ll, unitPost, groupPost, maha] = quorvane(X, model).
//
// A thin layer: it shows the host's arrays to the core through HostView, reads the thread
// setting, creates the results, and turns the core's exceptions into host errors once
// every resource of the call has been released. Under Octave a Ctrl-C stops a running
// call: the core polls OctaveInterrupt while it scores.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/model_record.h"
#include "common/settings.h"
#include "eval/scorer.h"
#include "eval/threads.h"
#include "mex.h"
// After mex.h:
#include "gateway/mex_call.h"
#include "gateway/mex_view.h"
#include "gateway/octave_interrupt.h"

namespace {

enum { InX = 0, InModel, InCount };
enum { OutNll = 0, OutLogLik, OutUnitPost, OutGroupPost, OutMaha, OutCount };

// One array the call allocates: what it is and how many doubles.
struct Allocation {
  std::string what;
  double doubles;
};

[[noreturn]] void OutOfMemory(const Allocation& a) { throw quorvane::OutOfMemory(a.what, 8.0 * a.doubles); }

void Run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != InCount) {
    throw quorvane::Error("two arguments are needed: quorvane(X, model)", "quorvane:nargin");
  }
  if (nlhs > OutCount) {
    throw quorvane::Error("at most five results can be requested", "quorvane:nargout");
  }
  quorvane::MexView view;
  const quorvane::Problem problem = quorvane::ReadModelRecord(view, prhs[InX], prhs[InModel]);
  const int threads = quorvane::ThreadsFor(problem, quorvane::ThreadLimitFromEnvironment());
  // Planned before the results exist: a call bound to fail allocates nothing for them.
  const quorvane::ScoringPlan plan(problem, threads);

  const std::size_t N = static_cast<std::size_t>(problem.N);
  const std::size_t K = static_cast<std::size_t>(problem.model.c) * static_cast<std::size_t>(problem.model.s);
  const std::size_t s = static_cast<std::size_t>(problem.model.s);
  const std::size_t rows[OutCount] = {1, 1, K, s, s};
  const std::size_t cols[OutCount] = {1, N, N, N, N};
  const std::string samples = std::to_string(N) + " samples";
  const std::string what[OutCount] = {
      "the average negative log-likelihood",
      "the log-likelihoods of " + samples,
      "the unit posteriors of " + samples + " and " + std::to_string(K) + " units",
      "the group posteriors of " + samples + " and " + std::to_string(s) + " groups",
      "the Mahalanobis distances of " + samples + " and " + std::to_string(s) + " groups",
  };

  // Results the caller asked for go into the host's slots and nothing goes beyond them.
  // The evaluator keeps unrequested per-sample columns in its own scratch; only the
  // log-likelihoods, which the first result is made of, need storage of their own.
  const int stored = nlhs < 1 ? 1 : nlhs;
  std::vector<Allocation> allocations;
  for (int j = 0; j < stored; ++j) {
    allocations.push_back({what[j], static_cast<double>(rows[j]) * static_cast<double>(cols[j])});
  }
  if (stored < 2) {
    allocations.push_back({"the scratch for the log-likelihoods of " + samples, static_cast<double>(N)});
  }
  // The host ends the call with an error of its own, naming nothing, when it cannot create
  // a result; the same request to the C heap tells beforehand.
  for (const Allocation& a : allocations) {
    if (8.0 * a.doubles > 0.9 * static_cast<double>(SIZE_MAX)) OutOfMemory(a);
    void* probe = std::malloc(static_cast<std::size_t>(8.0 * a.doubles));
    if (probe == nullptr && a.doubles > 0) OutOfMemory(a);
    std::free(probe);
  }
  std::vector<double> log_lik;
  double* data[OutCount] = {};
  try {
    if (stored < 2) {
      log_lik.resize(N);
      data[OutLogLik] = log_lik.data();
    }
  } catch (const std::bad_alloc&) {
    OutOfMemory(allocations.back());
  }
  for (int j = 0; j < stored; ++j) {
    plhs[j] = mxCreateNumericMatrix(static_cast<mwSize>(rows[j]), static_cast<mwSize>(cols[j]), mxDOUBLE_CLASS,
                                    mxREAL);
    data[j] = mxGetPr(plhs[j]);
  }
  plan.Score({data[OutNll], data[OutLogLik], data[OutUnitPost], data[OutGroupPost], data[OutMaha]}, threads,
             quorvane::HostInterruptCheck());
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  quorvane::RunMexCall(Run, "out of memory while preparing the call", nlhs, plhs, nrhs, prhs);
}
