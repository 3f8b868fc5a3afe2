// The Octave / MATLAB entry point: [nll, ll, unitPost, groupPost, maha] = quorvane(X, model).
//
// A thin layer: it shows the host's arrays to the core through HostView, reads the thread
// setting, creates the results, and turns the core's exceptions into host errors once
// every resource of the call has been released. Under Octave a Ctrl-C stops a running
// call: the core polls OctaveInterrupt while it scores.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/model_record.h"
#include "common/settings.h"
#include "eval/scorer.h"
#include "eval/threads.h"
#include "mex.h"

#if defined(HAVE_OCTAVE)  // defined by Octave's mex.h
#include "quit.h"
#endif

namespace {

enum { InX = 0, InModel, InCount };
enum { OutNll = 0, OutLogLik, OutUnitPost, OutGroupPost, OutMaha, OutCount };

using quorvane::ArrayClass;
using quorvane::ArrayHandle;
using quorvane::ArrayInfo;

class MexView final : public quorvane::HostView {
 public:
  ArrayInfo Describe(ArrayHandle handle) const override {
    ArrayInfo info;
    const auto* a = static_cast<const mxArray*>(handle);
    if (a == nullptr) return info;
    info.cls = mxIsDouble(a) ? ArrayClass::Double
               : mxIsCell(a) ? ArrayClass::Cell
               : mxIsStruct(a) ? ArrayClass::Struct
                               : ArrayClass::Other;
    info.complex = mxIsComplex(a);
    info.sparse = mxIsSparse(a);
    info.entries = static_cast<std::int64_t>(mxGetNumberOfElements(a));
    info.rows = static_cast<std::int64_t>(mxGetM(a));
    if (info.cls == ArrayClass::Double && !info.complex && !info.sparse) {
      // Octave 7 loses the dimension list it hands out when the array is converted for
      // data access afterwards, so the data come first. Only a full double array's
      // dimensions beyond the first are ever needed.
      info.data = mxGetPr(a);
      const mwSize ndims = mxGetNumberOfDimensions(a);
      const mwSize* dims = mxGetDimensions(a);
      info.cols = ndims > 1 ? static_cast<std::int64_t>(dims[1]) : 1;
      for (mwSize k = 2; k < ndims; ++k) info.pages *= static_cast<std::int64_t>(dims[k]);
    }
    return info;
  }
  ArrayHandle Field(ArrayHandle structure, const char* name) const override {
    const auto* a = static_cast<const mxArray*>(structure);
    if (!mxIsStruct(a) || mxGetNumberOfElements(a) < 1) return nullptr;
    return mxGetField(a, 0, name);
  }
  ArrayHandle Cell(ArrayHandle cell, std::int64_t index) const override {
    const auto* a = static_cast<const mxArray*>(cell);
    if (!mxIsCell(a) || index < 0 || static_cast<std::int64_t>(mxGetNumberOfElements(a)) <= index) {
      return nullptr;
    }
    return mxGetCell(a, static_cast<mwIndex>(index));
  }
};

std::string Megabytes(double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

#if defined(HAVE_OCTAVE)
// Octave's signal handler only notes a signal (octave_signal_caught); octave_quit, on the
// interpreter's thread (the one that called the module), answers it and throws Octave's
// interrupt exception when the signal was an interrupt (Ctrl-C). Other signals are
// answered and the call goes on.
class OctaveInterrupt final : public quorvane::InterruptCheck {
 public:
  void Check() override {
    if (octave_signal_caught) octave_quit();
  }
};
#endif

// One array the call allocates: what it is and how many doubles.
struct Allocation {
  std::string what;
  double doubles;
};

[[noreturn]] void OutOfMemory(const Allocation& a) {
  throw quorvane::Error("out of memory: " + a.what + " (" + Megabytes(8.0 * a.doubles) + ") could not be allocated",
                        "quorvane:memory");
}

void Run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != InCount) {
    throw quorvane::Error("two arguments are needed: quorvane(X, model)", "quorvane:nargin");
  }
  if (nlhs > OutCount) {
    throw quorvane::Error("at most five results can be requested", "quorvane:nargout");
  }
  MexView view;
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
#if defined(HAVE_OCTAVE)
  OctaveInterrupt interrupt;
  quorvane::InterruptCheck* check = &interrupt;
#else
  quorvane::InterruptCheck* check = nullptr;  // MATLAB: Ctrl-C takes effect when the call returns
#endif
  plan.Score({data[OutNll], data[OutLogLik], data[OutUnitPost], data[OutGroupPost], data[OutMaha]}, threads, check);
}

void CopyText(const char* from, char* to, std::size_t size) { std::snprintf(to, size, "%s", from); }

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // The host's error routine may not return through this frame, so the text it needs is
  // copied to plain buffers and every C++ object of the call is gone before it runs.
  char id[128] = "";
  char message[1024] = "";
  bool failed = true;
  std::exception_ptr interrupt;
  try {
    Run(nlhs, plhs, nrhs, prhs);
    failed = false;
  } catch (const quorvane::HostInterrupt& e) {
    interrupt = e.host;
  } catch (const quorvane::Error& e) {
    if (!e.diagnostic().empty()) mexPrintf("%s", e.diagnostic().c_str());
    CopyText(e.id().c_str(), id, sizeof id);
    CopyText(e.what(), message, sizeof message);
  } catch (const std::bad_alloc&) {
    // Only the gateway's own bookkeeping gets here (the core reports its own shortage).
    CopyText("quorvane:memory", id, sizeof id);
    CopyText("out of memory while preparing the call", message, sizeof message);
  }
  // The host's own interrupt goes back to it as it came, now that the call holds nothing.
  // Anything else is the host's own too (an error of its allocator) and goes on unchanged.
  if (interrupt) std::rethrow_exception(interrupt);
  if (!failed) return;
  if (id[0] == '\0') {
    mexErrMsgTxt(message);
  } else {
    mexErrMsgIdAndTxt(id, "%s", message);
  }
}
