// The fuzzer's checks of one decoded call. Each failed check is a finding: the process
// aborts, and libFuzzer keeps the input.
//
//   problem_oracle.cpp      a validated problem reads exactly what the host gave, and
//                           nothing the evaluation does not need
//   error_oracle.cpp        every error is one the core may raise; a plan refused for its
//                           unit count allocates nothing in proportion to it; scoring as a
//                           host does (ScoreAsHost)
//   differential_check.cpp  a call that succeeds writes every result; the other thread
//                           count and, on small calls, ScoreReference give the same bits or
//                           the same error
#pragma once

#include <string>

#include "common/error.h"
#include "common/problem.h"
#include "fuzz/decoder.h"
#include "tests/host_support.h"

namespace quorvane::fuzz {

// Prints an input's outcome when QUORVANE_FUZZ_VERBOSE=1 (for reading a corpus).
void Report(const std::string& outcome);
// A finding: prints it and aborts.
[[noreturn]] void Finding(const std::string& what);

void CheckProblem(const Problem& p, const DecodedCall& call);

// Installs the allocation meter ScoreAsHost uses (a malloc hook of the sanitizers).
void InstallAllocationMeter();
// An error the core may raise: a fixed message without an identifier, or a "quorvane:"
// identifier other than the two that mean a fault here ("internal", and "memory", as no
// call here is large enough to run out of memory).
void CheckError(const Error& e, const char* stage);
// Plans (metering what a refused plan allocated), then allocates the results and scores,
// as a host does.
testkit::Outcome ScoreAsHost(const Problem& p, const testkit::Wanted& wanted, int threads);

// Scores a validated call (when small enough) and runs the differential checks.
void ScoreAndCheck(const Problem& p, const DecodedCall& call);

}  // namespace quorvane::fuzz
