// A call that succeeds writes every result, and gives the same bits (or the same error)
// on the other thread count and, when small, from ScoreReference.
#include <algorithm>
#include <optional>
#include <string>

#include "tests/reference/reference_scorer.h"
#include "eval/threads.h"
#include "fuzz/oracles.h"

namespace quorvane::fuzz {
namespace {

// Calls are scored only below this estimate of the work (unit evaluations and
// multiply-adds), and compared with the much slower reference below the second.
constexpr double MaxScoreWork = 2e5;
constexpr double MaxReferenceWork = 4e3;
constexpr double FarDistance = 1e18;

void ExpectSame(const testkit::Outcome& a, const testkit::Outcome& b, const std::string& b_name) {
  const std::optional<std::string> disagreement = testkit::Disagreement(a, b);
  if (disagreement) Finding("Score and " + b_name + " differ: " + *disagreement);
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
  // The reference mixes in MPFR's widest exponent range, that of an unbounded range while
  // the log-densities stay above about -3.2e18: compared only while every squared distance
  // does (m below 1e18 keeps every unit's log-density above about -5e17).
  if (call.compare && work <= MaxReferenceWork) {
    const testkit::Outcome reference = ScoreWithReference(p);
    const bool far = reference.out && std::any_of(reference.out->maha.begin(), reference.out->maha.end(),
                                                  [](double m) { return m >= FarDistance; });
    if (!far) ExpectSame(first, reference, "ScoreReference");
  }
}

}  // namespace quorvane::fuzz
