// libFuzzer target over the host-free core: validation (ReadModelRecord, that is
// ValidateProblem behind the model record) and scoring (ScoringPlan, and ScoreReference to
// compare with).
//
// Each input is decoded into one call quorvane(X, model) (fuzz/decoder.h, which describes
// the input format) and shown to the core through tests/host_support.h's TestView, which
// checks that the core keeps to the host view's contract. The call is validated; a call
// that validates is scored on 1 or 2 threads, with the results allocated after the plan,
// as a host does. A finding (the process aborts, and libFuzzer keeps the input) is: a
// crash or a sanitizer report; an exception other than quorvane::Error; a failure of one
// of the checks of fuzz/oracles.h (the problem, the errors and the allocations, and the
// differential checks between thread counts and against ScoreReference).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "common/model_record.h"
#include "fuzz/decoder.h"
#include "fuzz/oracles.h"
#include "tests/host_support.h"

namespace quorvane::fuzz {
namespace {

// QUORVANE_FUZZ_VERBOSE=1 prints every input as decoded, and its outcome (for reading a
// corpus or a finding).
bool verbose = false;

}  // namespace

void Report(const std::string& outcome) {
  if (verbose) std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
}

void Finding(const std::string& what) {
  std::fprintf(stderr, "\n== quorvane fuzz finding: %s\n", what.c_str());
  std::abort();
}

}  // namespace quorvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvane::fuzz::InstallAllocationMeter();
  const char* verbose = std::getenv("QUORVANE_FUZZ_VERBOSE");
  quorvane::fuzz::verbose = verbose != nullptr && std::strcmp(verbose, "1") == 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  using namespace quorvane::fuzz;
  const DecodedCall call = Decode(data, size);
  for (const std::string& line : call.summary) Report("decoded " + line);
  const testkit::TestView view(call.X, call.model);
  Problem problem;
  try {
    problem = ReadModelRecord(view, &call.X, &call.model);
  } catch (const Error& e) {
    Report(std::string("validation raised [") + e.id() + "] " + e.what());
    CheckError(e, "validation");
    if (e.id().empty()) Finding("validation raised a fixed message");
    return 0;
  } catch (const std::exception& e) {
    Finding(std::string("validation threw ") + typeid(e).name() + ": " + e.what());
  } catch (...) {
    Finding("validation threw something other than a std::exception");
  }
  CheckProblem(problem, call);
  ScoreAndCheck(problem, call);
  return 0;
}
