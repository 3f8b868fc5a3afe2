// A call that succeeds writes every result, and gives the same bits (or the same error)
// on the other thread count and, when small, from ScoreReference.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/reference/reference_scorer.h"
#include "eval/threads.h"
#include "fuzz/oracles.h"

namespace quorvane::fuzz {
namespace {

// Calls are scored only below this estimate of the work (unit evaluations and
// multiply-adds), and compared with the much slower reference below the second.
constexpr double MaxScoreWork = 2e5;
constexpr double MaxReferenceWork = 4e3;
// The reference mixes in MPFR's widest exponent range (2^62 binades), that of an unbounded
// range while every log-density lies within about +-3.2e18: compared only within +-2e18.
constexpr double ReferenceLogDensityLimit = 2e18;

void ExpectSame(const testkit::Outcome& a, const testkit::Outcome& b, const std::string& b_name) {
  const std::optional<std::string> disagreement = testkit::Disagreement(a, b);
  if (disagreement) Finding("Score and " + b_name + " differ: " + *disagreement);
}

// Whether every finite log-density of every sample lies within the reference's range
// (a call that fails has none to check).
bool WithinReferenceRange(const Problem& p) {
  const std::size_t s = static_cast<std::size_t>(p.model.s), K = s * static_cast<std::size_t>(p.model.c);
  std::vector<double> maha(s), log_densities(K);
  for (std::int32_t i = 0; i < p.N; ++i) {
    try {
      LogDensities(p.model, p.X + static_cast<std::size_t>(i) * static_cast<std::size_t>(p.model.D), maha.data(),
                   log_densities.data());
    } catch (const Error&) {
      return true;
    }
    for (const double L : log_densities) {
      if (std::isfinite(L) && std::fabs(L) > ReferenceLogDensityLimit) return false;
    }
  }
  return true;
}

testkit::Outcome ScoreWithReference(const Problem& p) {
  try {
    return testkit::Capture(p, [&](const Results& r) { ScoreReference(p, r); });
  } catch (...) {
    Finding("the reference scorer threw something other than quorvane::Error");
  }
}

}  // namespace

void ScoreAndCheck(const Problem& p, const DecodedCall& call) {
  const double N = p.N, c = p.model.c, s = p.model.s, D = p.model.D;
  const double work = N * (1 + s * (std::min(c, 79.0) + D * D));
  if (work > MaxScoreWork) return Report("validated, too large to score here");

  const testkit::Outcome first = ScoreAsHost(p, call.wanted, call.threads);
  if (first.error) {
    CheckError(*first.error, "Score");
    Report(std::string("Score raised [") + first.error->id() + "] " + first.error->what());
  } else {
    Report("scored " + std::to_string(p.N) + " samples, c = " + std::to_string(p.model.c) + ", s = " +
           std::to_string(p.model.s) + ", D = " + std::to_string(p.model.D) + ", ll[0] = " +
           (p.N > 0 ? std::to_string(first.out->ll[0]) : std::string("none")));
    if (const std::optional<std::string> slot = first.out->FirstUnwritten()) {
      Finding(*slot + " left unwritten by a call that succeeded");
    }
  }
  // The thread count changes nothing; with a single block of samples only one thread runs.
  if (p.N > SampleBlock && work <= MaxScoreWork / 4) {
    const int other = 3 - call.threads;
    ExpectSame(first, ScoreAsHost(p, call.wanted, other), "Score on " + std::to_string(other) + " thread(s)");
  }
  if (call.compare && work <= MaxReferenceWork && WithinReferenceRange(p)) {
    ExpectSame(first, ScoreWithReference(p), "ScoreReference");
  }
}

}  // namespace quorvane::fuzz
