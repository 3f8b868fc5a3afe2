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

using namespace quorvane::testkit;

GroupSpec Good(int D) { return {std::vector<double>(static_cast<std::size_t>(D), 0.0), Identity(D), Identity(D)}; }
GroupSpec NaNCov(int D) {
  return {std::vector<double>(static_cast<std::size_t>(D), 0.0), std::vector<double>(static_cast<std::size_t>(D * D), NaN),
          Identity(D)};
}

TEST(ScoringErrors, EigenSolverFailureOfDimensionZero) {
  // D = 0: the solver is refused the order 0 and the diagnostic is just "\n\n".
  const TestArray model = testkit::MakeModel(1, 1, {1.0}, {{{}, {}, {}}}, 0);
  const std::optional<Raised> e = ScoreError(TestArray::Matrix(0, 2, {}), model);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, EigenMessage);
  EXPECT_EQ(e->id, "");
  EXPECT_EQ(e->diagnostic, "\n\n");
}

TEST(ScoringErrors, EigenSolverFailurePrintsTheWorkingCopy) {
  if (!SolverRejectsNaN(3)) GTEST_SKIP() << "this LAPACK accepts a NaN matrix";
  const TestArray model = testkit::MakeModel(1, 2, {0.5, 0.5}, {Good(3), NaNCov(3)}, 3);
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
    const TestArray model = testkit::MakeModel(t.c, 2, std::vector<double>(static_cast<std::size_t>(2 * t.c), 1.0),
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

TEST(ScoringErrors, ACallBoundToFailIsRefusedWhenThePlanIsMade) {
  // When every sample must fail, the plan raises the error of sample 0 at once, before a
  // host allocates any result. 2^20 units per group fail at group 0 without anything built
  // for the units; a failing decomposition fails every sample that reaches its group, and
  // sample 0 may be refused by an earlier group first.
  const std::vector<double> near8 = {1e-110, 0, 0, 0, 0, 0, 0, 0};  // m = 1e-220: K_3 overflows
  const std::vector<double> far8 = {3, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    int c, D;
    std::vector<GroupSpec> groups;
    std::vector<double> X;  // samples, column after column
    const char* message;
    bool needs_nan_failure;
  } cases[] = {
      {"2^20 units per group", 1 << 20, 2, {Good(2)}, {0.5, 0.5}, TooManyUnitsMessage, false},
      {"D = 0 with groups", 1, 0, {{{}, {}, {}}}, {}, EigenMessage, false},
      {"group 1's solver fails", 1, 3, {Good(3), NaNCov(3)}, {1, 2, 3, 4, 5, 6}, EigenMessage, true},
      {"sample 0 refused by group 0 before group 1's solver", 3, 8, {Good(8), NaNCov(8)}, near8,
       BesselOverflowMessage, true},
      {"sample 1 would be refused by group 0, but sample 0 fails first at group 1", 3, 8, {Good(8), NaNCov(8)},
       [&] {
         std::vector<double> x = far8;
         x.insert(x.end(), near8.begin(), near8.end());
         return x;
       }(),
       EigenMessage, true},
  };
  int skipped = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    if (t.needs_nan_failure && !SolverRejectsNaN(t.D)) {
      ++skipped;
      continue;
    }
    const std::size_t K = static_cast<std::size_t>(t.c) * t.groups.size();
    const TestArray model = testkit::MakeModel(t.c, static_cast<int>(t.groups.size()), std::vector<double>(K, 1.0),
                                          t.groups, t.D);
    const std::int64_t N = t.D == 0 ? 3 : static_cast<std::int64_t>(t.X.size()) / t.D;
    const TestArray X = TestArray::Matrix(t.D, N, t.X);
    const Problem problem = Read(X, model);
    const std::optional<Raised> e = Catch([&] { ScoringPlan plan(problem); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, t.message);
    EXPECT_EQ(e->id, "");
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need a LAPACK that fails on a NaN matrix";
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
        testkit::MakeModel(3, 2, std::vector<double>(6, 1.0), {{zero, Identity(D), Identity(D)}, {zero, t.cov1, Identity(D)}}, D);
    const TestArray x = TestArray::Matrix(D, 64, X);
    const Problem problem = Read(x, model);
    for (int threads : {1, 4}) {
      testkit::Outputs out(problem);
      const std::optional<Raised> e = Catch([&] { Score(problem, out.Slots(), threads); });
      ASSERT_TRUE(e.has_value()) << threads;
      EXPECT_EQ(e->message, t.message) << threads;
    }
    const std::optional<Raised> e = ScoreError(x, model);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, t.message);
  }
}

}  // namespace
}  // namespace quorvane
