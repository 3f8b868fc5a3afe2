// Errors raised while scoring, and which one wins: within a call, group by group; across
// threads, the first failing sample by index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_host.h"

namespace quorvane {
namespace {

namespace qt = quorvane::testing;
using namespace quorvane::testing;

GroupSpec Good(int D) { return {std::vector<double>(static_cast<std::size_t>(D), 0.0), Identity(D), Identity(D)}; }
GroupSpec NaNCov(int D) {
  return {std::vector<double>(static_cast<std::size_t>(D), 0.0), std::vector<double>(static_cast<std::size_t>(D * D), NaN),
          Identity(D)};
}

TEST(ScoringErrors, EigenSolverFailureOfDimensionZero) {
  // D = 0: the solver is refused the order 0 and the diagnostic is just "\n\n".
  const TestArray model = qt::MakeModel(1, 1, {1.0}, {{{}, {}, {}}}, 0);
  const std::optional<Raised> e = ScoreError(TestArray::Matrix(0, 2, {}), model);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, EigenMessage);
  EXPECT_EQ(e->id, "");
  EXPECT_EQ(e->diagnostic, "\n\n");
}

TEST(ScoringErrors, EigenSolverFailurePrintsTheWorkingCopy) {
  if (!SolverRejectsNaN(3)) GTEST_SKIP() << "this LAPACK accepts a NaN matrix";
  const TestArray model = qt::MakeModel(1, 2, {0.5, 0.5}, {Good(3), NaNCov(3)}, 3);
  const std::optional<Raised> e = ScoreError(TestArray::Matrix(3, 1, {1, 2, 3}), model);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, EigenMessage);
  EXPECT_EQ(e->id, "");
  EXPECT_TRUE(IsPrintedMatrix(e->diagnostic, 3, 3)) << e->diagnostic;
}

TEST(ScoringErrors, OrderWithinACall) {
  // Within a sample, group g's decomposition comes before its units, and all of group 0
  // before group 1. The Laplace unit (c >= 3, D = 8, Bessel order 3) refuses a sample at
  // 1e-110 from its mean (m = 1e-220: K_3 would leave the double range), and writes -500
  // at the mean itself.
  const std::vector<double> near8 = {1e-110, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    int c, D;
    std::vector<GroupSpec> groups;
    std::vector<double> x;  // one sample, or none
    const char* message;    // nullptr: no error (the results are then those of no sample)
    bool needs_nan_failure;  // a NaN covariance must make the solver fail in dimension D
  } cases[] = {
      {"D = 0, c = 79: group 0's decomposition fails before any unit", 79, 0, {{{}, {}, {}}, {{}, {}, {}}}, {0},
       EigenMessage, false},
      {"no sample: neither the solver nor the unit count is consulted", 79, 3, {NaNCov(3), Good(3)}, {}, nullptr, false},
      {"group 1 fails, c = 1", 1, 3, {Good(3), NaNCov(3)}, {1, 2, 3}, EigenMessage, true},
      {"group 1 fails, c = 79: group 0's first unit refuses first", 79, 3, {Good(3), NaNCov(3)}, {1, 2, 3},
       TooManyUnitsMessage, true},
      {"group 0 fails, c = 79", 79, 3, {NaNCov(3), Good(3)}, {1, 2, 3}, EigenMessage, true},
      {"group 0's Laplace unit refuses before group 1's solver", 3, 8, {Good(8), NaNCov(8)}, near8,
       BesselOverflowMessage, true},
      {"group 0's solver fails before its Laplace unit could refuse", 3, 8, {NaNCov(8), Good(8)}, near8, EigenMessage,
       true},
  };
  int skipped = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    if (t.needs_nan_failure && !SolverRejectsNaN(t.D)) {
      ++skipped;
      continue;
    }
    const TestArray model = qt::MakeModel(t.c, 2, std::vector<double>(static_cast<std::size_t>(2 * t.c), 1.0),
                                          t.groups, t.D);
    const std::int64_t N = t.x.empty() ? 0 : 1;
    const TestArray X = TestArray::Matrix(t.D, N, t.D == 0 ? std::vector<double>{} : t.x);
    const std::optional<Raised> e = ScoreError(X, model);
    ASSERT_EQ(e.has_value(), t.message != nullptr);
    if (e) {
      EXPECT_EQ(e->message, t.message);
      EXPECT_EQ(e->id, "");
    } else {
      EXPECT_TRUE(std::isnan(ScoreBoth(X, model).nll));  // -(0 / 0)
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need a LAPACK that fails on a NaN matrix";
}

TEST(ScoringErrors, TooManyUnitsAreRefusedWhenThePlanIsMade) {
  // The first sample must fail at group 0, so the plan raises at once, before any result
  // is allocated and without building anything for the 2^20 units.
  const int c = 1 << 20;
  const TestArray model = qt::MakeModel(c, 1, std::vector<double>(c, 1.0), {Good(2)}, 2);
  const TestArray X = TestArray::Matrix(2, 1, {0.5, 0.5});
  const Problem problem = Read(X, model);
  const std::optional<Raised> e = Catch([&] { ScoringPlan plan(problem); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, TooManyUnitsMessage);
  EXPECT_EQ(e->id, "");
}

TEST(ScoringErrors, FirstErrorInSampleOrderWhateverTheThreads) {
  // D = 6, c = 3: the Laplace unit (Bessel order 2) writes -500 at its group's mean
  // (m = 0) and refuses m = 1e-310 ("Overflow in BesselKN": the Bessel argument
  // sqrt(2m) = 1.4e-155 is below the order-2 limit of about 1.49e-154). Samples 0..39 sit
  // at the mean, 40..63 at (1e-155, 0, ..., 0). With a good second group the call fails at
  // sample 40; with a failing second group already at sample 0, whichever sample a
  // thread happens to reach first.
  const int D = 6;
  if (!SolverRejectsNaN(D)) GTEST_SKIP() << "this LAPACK accepts a NaN matrix";
  const std::vector<double> zero(D, 0.0);
  std::vector<double> X(static_cast<std::size_t>(D * 64), 0.0);
  for (int i = 40; i < 64; ++i) X[static_cast<std::size_t>(i * D)] = 1e-155;
  const struct {
    const char* name;
    std::vector<double> cov1;
    const char* message;
  } cases[] = {{"good second group", Identity(D), BesselOverflowMessage},
               {"failing second group", std::vector<double>(static_cast<std::size_t>(D * D), NaN), EigenMessage}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const TestArray model =
        qt::MakeModel(3, 2, std::vector<double>(6, 1.0), {{zero, Identity(D), Identity(D)}, {zero, t.cov1, Identity(D)}}, D);
    const TestArray x = TestArray::Matrix(D, 64, X);
    const Problem problem = Read(x, model);
    for (int threads : {1, 4}) {
      qt::Outputs out(problem);
      const std::optional<Raised> e = Catch([&] { Score(problem, out.Slots(), threads); });
      ASSERT_TRUE(e.has_value()) << threads;
      EXPECT_EQ(e->message, t.message) << threads;
    }
    const std::optional<Raised> e = ScoreError(x, model);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, t.message);
  }
}

TEST(ScoringErrors, TheEarliestSampleWinsWhenThreadsFailDifferently) {
  // 1001 groups in D = 6 with three units. Sample 0 sits 1e-155 from the mean of group
  // 500 (m = 1e-310: its Laplace unit refuses with "Overflow in BesselKN") and far from
  // groups 0..499; every other sample is fine until group 1000, whose NaN covariance makes
  // the solver fail. A thread that takes the second block fails at its first sample,
  // usually after the thread holding sample 0 has failed: whatever the timing, sample 0's
  // refusal must win.
  const int D = 6;
  if (!SolverRejectsNaN(D)) GTEST_SKIP() << "this LAPACK accepts a NaN matrix";
  const int s = 1001;
  std::vector<GroupSpec> groups;
  std::vector<double> far(D, 0.0);
  far[1] = 3.0;
  for (int g = 0; g < s; ++g) groups.push_back(g == 500 ? Good(D) : GroupSpec{far, Identity(D), Identity(D)});
  groups[1000] = NaNCov(D);
  const TestArray model = qt::MakeModel(3, s, std::vector<double>(static_cast<std::size_t>(3 * s), 1.0), groups, D);
  const int N = 64;
  std::vector<double> X(static_cast<std::size_t>(D * N), 0.0);
  X[0] = 1e-155;
  for (int i = 1; i < N; ++i) X[static_cast<std::size_t>(i * D)] = 5.0;
  const TestArray x = TestArray::Matrix(D, N, X);
  const Problem problem = Read(x, model);
  const ScoringPlan plan(problem);
  for (int round = 0; round < 30; ++round) {
    qt::Outputs out(problem);
    const std::optional<Raised> e = Catch([&] { plan.Score(out.Slots(), 2); });
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->message, BesselOverflowMessage) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvane
