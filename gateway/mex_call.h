// The body of every gateway's mexFunction: runs the call and raises what it threw as the
// host's error. Include it after mex.h.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>

#include "common/error.h"
#include "eval/threads.h"

namespace quorvane {

using MexRun = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Runs run(nlhs, plhs, nrhs, prhs). A quorvane::Error is raised with its identifier (none
// for the fixed messages) after its diagnostic is printed; std::bad_alloc, which only the
// gateway's own bookkeeping lets through (the core reports its own shortage), as
// "quorvane:memory" with the message `shortage`.
inline void RunMexCall(MexRun run, const char* shortage, int nlhs, mxArray* plhs[], int nrhs,
                       const mxArray* prhs[]) {
  // The host's error routine may not return through this frame, so the text it needs is
  // copied to plain buffers and every C++ object of the call is gone before it runs.
  char id[128] = "";
  char message[1024] = "";
  bool failed = true;
  std::exception_ptr interrupt;
  try {
    run(nlhs, plhs, nrhs, prhs);
    failed = false;
  } catch (const HostInterrupt& e) {
    interrupt = e.host;
  } catch (const Error& e) {
    if (!e.diagnostic().empty()) mexPrintf("%s", e.diagnostic().c_str());
    std::snprintf(id, sizeof id, "%s", e.id().c_str());
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (const std::bad_alloc&) {
    std::snprintf(id, sizeof id, "%s", "quorvane:memory");
    std::snprintf(message, sizeof message, "%s", shortage);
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

}  // namespace quorvane
