// The evaluator's values against closed forms: Gaussian groups, densities far below the
// double range, and degenerate weights; run through Score and compared with
// ScoreReference, which must give the same bits.
//
// Where the expected values come from:
// - "hand": worked out in the comment next to the value.
// - "floats": tests/tools/derive_evaluator_values.py, Python doubles replaying the
//   double-precision steps (d'(Q d), the Gaussian log-density
//   -0.5*D*LogTwoPi - 0.5*L - 0.5*m left to right, the left-to-right sum of the loop).
// - "mpmath": the same script, closed forms at 60 digits rounded to the nearest double.
// Nothing here is taken from running the code under test.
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

// ---------------------------------------------------------------------------------------
// Gaussian groups against closed forms.

struct ClosedFormCase {
  const char* name;
  int D, c, s;
  std::vector<double> pi;
  std::vector<GroupSpec> groups;
  std::vector<double> X;  // D x N
  std::vector<double> maha, ll, unit_post, group_post;
};

// Tolerance 2e-13 relative: the double steps (log of the eigenvalues, d'(Q d), the
// Gaussian and Kotz terms) are each within a few ulps of values of magnitude <= 60, so
// every log-density is off by < 5e-14 and a posterior, a ratio of exponentials, by < 1e-13
// relative; the 100-bit mixing adds nothing visible.
TEST(GaussianGroups, MatchClosedForms) {
  const std::vector<double> q2d = {0.5, -0.5, -0.5, 1.5};  // inverse of [[3, 1], [1, 1]], det 2
  const std::vector<ClosedFormCase> cases = {
      // Three 1-D groups N(0, 1), N(1.5, 4), N(-2, 0.25); inverses exact.
      {"1-D, three groups",
       1, 1, 3, {0.5, 0.3, 0.2},
       Groups1D({0.0, 1.5, -2.0}, {1.0, 4.0, 0.25}, {1.0, 0.25, 4.0}),
       {0.5, -1.0, 3.0},
       // hand: (x - mu)^2 / var.
       {0.25, 0.25, 25.0, 1.0, 1.5625, 4.0, 9.0, 0.5625, 100.0},
       // mpmath.
       {-1.4747188506227944, -1.7720797219919076, -3.0494170773389286},
       {0.7692287702531109, 0.23076863107593326, 2.598670955850193e-06,
        0.7117660580093905, 0.1611807623811279, 0.12705317960948154,
        0.0467627358183727, 0.9532372641816272, 6.495176718406567e-22},
       {}},
      // Two 2-D groups: C = [[3, 1], [1, 1]] (eigenvalues 2 +- sqrt 2, det 2) at (0, 0) and
      // C = diag(2, 0.5) (det 1) at (1, -1).
      {"2-D, two groups",
       2, 1, 2, {0.25, 0.75},
       {{{0.0, 0.0}, {3.0, 1.0, 1.0, 1.0}, q2d}, {{1.0, -1.0}, {2.0, 0.0, 0.0, 0.5}, {0.5, 0.0, 0.0, 2.0}}},
       {1.0, 2.0, 0.5, -0.5, -3.0, 4.0},
       // hand: d'Qd, e.g. d = (1, 2): Qd = (-0.5, 2.5), 4.5.
       {4.5, 18.0, 0.75, 0.625, 40.5, 58.0},
       {-5.815789694211302, -2.2380435632929867, -23.820072949232625},
       {0.9950569337633192, 0.004943066236680815, 0.18128199901933958, 0.8187180009806604,
        0.9993281572109177, 0.0006718427890822911},
       {}},
      // c = 2: unit 0 Gaussian, unit 1 Kotz, whose D = 2 density is
      // m^(-1/2) exp(-sqrt m) / (2 pi |C|^(1/2)). Unit u of group g has weight pi[u + 2g].
      {"2-D, Gaussian and Kotz units",
       2, 2, 2, {0.1, 0.2, 0.3, 0.4},
       {{{0.0, 0.0}, Identity(2), Identity(2)}, {{1.0, 1.0}, {3.0, 1.0, 1.0, 1.0}, q2d}},
       {1.0, 0.5, 2.0, -1.0},
       {1.25, 0.375, 5.0, 8.5},
       {-2.45732839883687, -5.485617866368514},
       {0.09944666978510945, 0.10865339296063144, 0.32673851961152295, 0.46516141764273616,
        0.3151065973757532, 0.3669667457047329, 0.11615780846002877, 0.20176884845948515},
       {0.2081000627457409, 0.7918999372542591, 0.6820733430804861, 0.3179266569195139}},
  };
  for (const ClosedFormCase& t : cases) {
    SCOPED_TRACE(t.name);
    const TestArray model = testkit::MakeModel(t.c, t.s, t.pi, t.groups, t.D);
    const auto N = static_cast<std::int64_t>(t.X.size()) / t.D;
    const testkit::Outputs out = ScoreBoth(TestArray::Matrix(t.D, N, t.X), model);
    for (std::size_t i = 0; i < t.maha.size(); ++i) EXPECT_SAME_BITS(out.maha[i], t.maha[i]) << i;
    for (std::size_t i = 0; i < t.ll.size(); ++i) EXPECT_NEAR(out.ll[i], t.ll[i], 2e-13 * std::abs(t.ll[i])) << i;
    for (std::size_t k = 0; k < t.unit_post.size(); ++k) {
      EXPECT_NEAR(out.unit_post[k], t.unit_post[k], 2e-13 * t.unit_post[k]) << k;
    }
    const std::vector<double>& groups = t.c == 1 ? t.unit_post : t.group_post;
    for (std::size_t k = 0; k < groups.size(); ++k) {
      EXPECT_NEAR(out.group_post[k], groups[k], 2e-13 * groups[k]) << k;
    }
    ExpectPosteriorConsistency(out, t.c, t.s);
  }
}

TEST(GaussianGroups, OneByOneCovarianceHasLogDeterminantLnA) {
  // Sample at the mean (m = 0): ll = -0.5 LogTwoPi - 0.5 ln a (mpmath). The eigenvalue
  // of [a] is a itself; log(a) is within an ulp of |ln a| <= 691, halved, plus one
  // rounding of the sum: within 1e-15 relative of ll for these values.
  const struct {
    double a, ll;
  } cases[] = {{7.5, -1.9263900434758048},
               {0.5, -0.5723649429246997},
               {1e-300, 344.4688254159022},
               {1e300, -346.30670248231155}};
  for (const auto& t : cases) {
    SCOPED_TRACE(Show(t.a));
    double w = 0.0, v = 0.0;
    EigValVec(&t.a, &w, &v, 1);
    EXPECT_EQ(w, t.a);
    EXPECT_EQ(std::abs(v), 1.0);
    const TestArray model = testkit::MakeModel(1, 1, {1.0}, Groups1D({2.0}, {t.a}, {1.0 / t.a}), 1);
    const testkit::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {2.0}), model);
    EXPECT_EQ(out.maha[0], 0.0);
    EXPECT_NEAR(out.ll[0], t.ll, 1e-15 * std::abs(t.ll));
  }
}

TEST(GaussianGroups, LogDeterminantSumsLargestEigenvalueFirst) {
  // C = diag(0.3, 11, 1.5): the solver returns 11, 1.5, 0.3, and
  // L = ((0 + ln 11) + ln 1.5) + ln 0.3. At the mean, with one unit of weight 1,
  // ll = -0.5*3*LogTwoPi - 0.5*L (floats); summing from the smallest eigenvalue would give
  // -3.556509387904317.
  const std::vector<double> C = {0.3, 0, 0, 0, 11.0, 0, 0, 0, 1.5};
  double W[3], V[9];
  EigValVec(C.data(), W, V, 3);
  ASSERT_EQ(W[0], 11.0);
  ASSERT_EQ(W[1], 1.5);
  ASSERT_EQ(W[2], 0.3);
  const TestArray model = testkit::MakeModel(1, 1, {1.0}, {{{1, 2, 3}, C, Identity(3)}}, 3);
  const testkit::Outputs out = ScoreBoth(TestArray::Matrix(3, 1, {1, 2, 3}), model);
  EXPECT_SAME_BITS(out.ll[0], -3.5565093879043173);
}

TEST(GaussianGroups, InverseCovarianceIsUsedAsStored) {
  // hand, mean 0, x = (1, 3):
  // - Q = [[1, 2], [0, 1]] (column-major 1, 0, 2, 1), not symmetric and not the inverse
  //   of C = I: Qd = (7, 3), d'Qd = 16. Reading only the upper triangle would give 22,
  //   only the lower one 10.
  // - C = 4I with Q = I, not its inverse: d'Qd = 10 (not 10 / 4), L = 2 ln 4.
  // ll: floats and mpmath agree on these bits.
  const struct {
    std::vector<double> cov, inv;
    double maha, ll;
  } cases[] = {{Identity(2), {1.0, 0.0, 2.0, 1.0}, 16.0, -9.837877066409344},
               {Identity(2, 4.0), Identity(2), 10.0, -8.224171427529235}};
  for (const auto& t : cases) {
    const TestArray model = testkit::MakeModel(1, 1, {1.0}, {{{0.0, 0.0}, t.cov, t.inv}}, 2);
    const testkit::Outputs out = ScoreBoth(TestArray::Matrix(2, 1, {1.0, 3.0}), model);
    EXPECT_EQ(out.maha[0], t.maha);
    EXPECT_NEAR(out.ll[0], t.ll, 1e-15 * std::abs(t.ll));
  }
}

TEST(GaussianGroups, ZeroEigenvalueGivesInfiniteDensity) {
  // hand: a zero eigenvalue makes L = ln 0 = -inf, so the Gaussian log-density is
  // -0.5 D LogTwoPi + inf - 0.5 m = +inf and its extended density +inf. Then:
  // - weight > 0: b = +inf, the posterior total is +inf and that unit's posterior
  //   inf / inf = NaN; any finite unit beside it gets finite / inf = 0. The likelihood
  //   total is +inf: ll = +inf.
  // - weight 0: 0 * inf = NaN poisons the posterior total, so every posterior is NaN;
  //   the group is left out of the likelihood total, so ll is that of the other groups,
  //   here the N(0, 1) log-density at 0.5, -1.0439385332046724 (floats), unchanged by the
  //   exp/log round trip with weight 1.
  const std::vector<double> singular2 = {2.0, 0.0, 0.0, 0.0};  // diag(2, 0): eigenvalues 2, 0
  const struct {
    const char* name;
    TestArray model;
    std::vector<double> x, maha, unit_post;
    double ll;
  } cases[] = {
      {"[0] alone", testkit::MakeModel(1, 1, {1.0}, Groups1D({0.0}, {0.0}, {1.0}), 1), {0.5}, {0.25}, {NaN}, Inf},
      {"diag(2, 0) alone", testkit::MakeModel(1, 1, {1.0}, {{{0.0, 0.0}, singular2, Identity(2)}}, 2),
       {0.5, 1.0}, {1.25}, {NaN}, Inf},
      {"beside N(0, 1)", testkit::MakeModel(1, 2, {0.5, 0.5}, Groups1D({0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}), 1),
       {0.5}, {0.25, 0.25}, {0.0, NaN}, Inf},
      {"with weight 0", testkit::MakeModel(1, 2, {1.0, 0.0}, Groups1D({0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}), 1),
       {0.5}, {0.25, 0.25}, {NaN, NaN}, -1.0439385332046724},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const auto D = static_cast<std::int64_t>(t.x.size());
    const testkit::Outputs out = ScoreBoth(TestArray::Matrix(D, 1, t.x), t.model);
    for (std::size_t g = 0; g < t.maha.size(); ++g) EXPECT_EQ(out.maha[g], t.maha[g]);
    for (std::size_t k = 0; k < t.unit_post.size(); ++k) {
      if (std::isnan(t.unit_post[k])) {
        EXPECT_TRUE(std::isnan(out.unit_post[k])) << k << ": " << Show(out.unit_post[k]);
        EXPECT_TRUE(std::isnan(out.group_post[k])) << k << ": " << Show(out.group_post[k]);
      } else {
        EXPECT_EQ(out.unit_post[k], t.unit_post[k]) << k;
        EXPECT_EQ(out.group_post[k], t.unit_post[k]) << k;
      }
    }
    EXPECT_SAME_BITS(out.ll[0], t.ll);
  }
}

// ---------------------------------------------------------------------------------------
// Densities far below the double range.
//
// Tolerance 1 ulp: the mixing runs at 100 bits, so T and the posteriors carry relative
// errors of a few 2^-100, the weight renormalisation pi / S (rounded to double) a relative
// 2^-53 that the log turns into < 2^-52 absolute, and the 100-bit log a relative 2^-100.
// All of it is far below half an ulp of ll (|ll| >= 800: ulp >= 1.1e-13), so each result
// is the nearest double to the exact value or, at worst, its neighbour.

TEST(ExtendedRange, EqualTinyDensitiesGiveLogPlusLogWeightSum) {
  // Four identical groups N(0, 1): every log-density is l (floats), every posterior
  // pi_k / sum(pi) and ll = l + ln(0.975) (mpmath).
  const std::vector<double> pi = {0.1, 0.25, 0.5, 0.125};
  const TestArray model = testkit::MakeModel(1, 4, pi, Groups1D({0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}), 1);
  const std::vector<double> post = {0.10256410256410257, 0.2564102564102564, 0.5128205128205128,
                                    0.1282051282051282};
  const struct {
    double x, l, ll;
  } cases[] = {{44.0, -968.9189385332047, -968.944256341189}, {64.0, -2048.9189385332047, -2048.944256341189}};
  for (const auto& t : cases) {
    SCOPED_TRACE(Show(t.x));
    ASSERT_EQ(std::exp(t.l), 0.0);  // the density itself is not a double
    const testkit::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {t.x}), model);
    EXPECT_WITHIN_ULPS(out.ll[0], t.ll, 1);
    for (int k = 0; k < 4; ++k) EXPECT_WITHIN_ULPS(out.unit_post[k], post[k], 1) << k;
    ExpectPosteriorConsistency(out, 1, 4);
  }
}

TEST(ExtendedRange, UnequalTinyDensities) {
  // N(0, 1), N(10, 1), N(-20, 1) at x = 50: l = -1250.92, -800.92, -2450.92 (floats).
  // mpmath: the posteriors 2.46e-196, 1 - 8e-197 (rounds to 1) and e^-1650 (rounds to 0).
  const TestArray model = testkit::MakeModel(1, 3, {0.2, 0.3, 0.5}, Groups1D({0, 10, -20}, {1, 1, 1}, {1, 1, 1}), 1);
  const testkit::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {50.0}), model);
  EXPECT_WITHIN_ULPS(out.ll[0], -802.1229113375307, 1);
  EXPECT_WITHIN_ULPS(out.unit_post[0], 2.4625887123248375e-196, 1);
  EXPECT_EQ(out.unit_post[1], 1.0);
  EXPECT_EQ(out.unit_post[2], 0.0);
}

TEST(ExtendedRange, NoFloorAtTheDefaultExponentRange) {
  // MPFR's default exponent range ends at 2^(-2^30), whose log is -744261117.95 (mpmath);
  // the mixing goes on below it. Two identical groups N(0, 1) with weights 0.75 and 0.5:
  // ll = l + ln 1.25 (mpmath) and the posteriors 0.6 and 0.4 at
  // - x = 37000: l = -684500000.9189385 (floats), inside the default range,
  // - x = 40000: l = -800000000.9189385 (floats), below it.
  const TestArray model = testkit::MakeModel(1, 2, {0.75, 0.5}, Groups1D({0, 0}, {1, 1}, {1, 1}), 1);
  const testkit::Outputs out = ScoreBoth(TestArray::Matrix(1, 2, {37000.0, 40000.0}), model);
  EXPECT_WITHIN_ULPS(out.ll[0], -684500000.6957949, 1);
  EXPECT_WITHIN_ULPS(out.ll[1], -800000000.6957949, 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_WITHIN_ULPS(out.unit_post[2 * i], 0.6, 1);
    EXPECT_WITHIN_ULPS(out.unit_post[2 * i + 1], 0.4, 1);
  }
  EXPECT_WITHIN_ULPS(out.nll, 742250000.6957949, 1);
}

// ---------------------------------------------------------------------------------------
// Degenerate weights.

TEST(DegenerateWeights, ZeroWeightGroupAddsNothing) {
  // A group whose weights are all 0 gets posteriors exactly 0 and leaves every other
  // result bit-identical to the model without it (it adds an exact 0 to the posterior
  // total and is skipped in the likelihood total).
  const std::vector<double> zero_ones = {2.0, 0.5};
  const struct {
    const char* name;
    int D, c;
    std::vector<double> pi_full, pi_reduced;
    std::vector<GroupSpec> full, reduced;
    std::vector<double> x;
  } cases[] = {
      {"one unit", 1, 1, {0.6, 0.0, 0.4}, {0.6, 0.4},
       Groups1D({0, 1, 2}, {1, 1, 1}, {1, 1, 1}), Groups1D({0, 2}, {1, 1}, {1, 1}), {0.75}},
      {"two units", 2, 2, {0.3, 0.2, 0.0, 0.0, 0.1, 0.4}, {0.3, 0.2, 0.1, 0.4},
       {{{0, 0}, Identity(2), Identity(2)}, {{1, 1}, Identity(2), Identity(2)}, {{2, -1}, Identity(2, 2), Identity(2, 0.5)}},
       {{{0, 0}, Identity(2), Identity(2)}, {{2, -1}, Identity(2, 2), Identity(2, 0.5)}},
       {0.5, 1.5}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const TestArray full = testkit::MakeModel(t.c, 3, t.pi_full, t.full, t.D);
    const TestArray reduced = testkit::MakeModel(t.c, 2, t.pi_reduced, t.reduced, t.D);
    const TestArray X = TestArray::Matrix(t.D, 1, t.x);
    const testkit::Outputs a = ScoreBoth(X, full);
    const testkit::Outputs b = ScoreBoth(X, reduced);
    EXPECT_SAME_BITS(a.ll[0], b.ll[0]);
    for (int u = 0; u < t.c; ++u) {
      EXPECT_SAME_BITS(a.unit_post[u], b.unit_post[u]);
      EXPECT_SAME_BITS(a.unit_post[t.c + u], 0.0);
      EXPECT_SAME_BITS(a.unit_post[2 * t.c + u], b.unit_post[t.c + u]);
    }
    EXPECT_SAME_BITS(a.group_post[1], 0.0);
  }
  // The one-unit case against its closed form (mpmath), tolerance as in MatchClosedForms.
  const testkit::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {0.75}),
                              testkit::MakeModel(1, 3, {0.6, 0.0, 0.4}, Groups1D({0, 1, 2}, {1, 1, 1}, {1, 1, 1}), 1));
  EXPECT_NEAR(out.ll[0], -1.371436907935265, 2e-13);
  EXPECT_NEAR(out.unit_post[0], 0.7120712879653152, 2e-13);
  EXPECT_NEAR(out.unit_post[2], 0.28792871203468484, 2e-13);
}

TEST(DegenerateWeights, NegativeWeightSumIsLeftOutOfTheLikelihoodOnly) {
  // Groups N(0, 1), N(1, 2), N(-1, 0.5) with weights 0.5, -0.25, 0.75 at x = 0.25.
  // mpmath: posteriors pi_g f_g / sum of all three terms; ll = ln(0.5 f_0 + 0.75 f_2).
  const TestArray model =
      testkit::MakeModel(1, 3, {0.5, -0.25, 0.75}, Groups1D({0, 1, -1}, {1, 2, 0.5}, {1, 0.5, 2}), 1);
  const testkit::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {0.25}), model);
  const double post[] = {0.8757760022853769, -0.2775537428170966, 0.4017777405317197};
  for (int g = 0; g < 3; ++g) {
    EXPECT_NEAR(out.unit_post[g], post[g], 2e-13 * std::abs(post[g])) << g;
    EXPECT_SAME_BITS(out.group_post[g], out.unit_post[g]) << g;
  }
  EXPECT_NEAR(out.ll[0], -1.265743676914831, 2e-13);
}

TEST(DegenerateWeights, AllWeightsZero) {
  // hand: both totals are 0: posteriors 0/0 = NaN (group sums of NaN are NaN), ll = ln 0.
  const struct {
    const char* name;
    int c, s;
  } cases[] = {{"one unit, two groups", 1, 2}, {"two units, one group", 2, 1}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<GroupSpec> groups(static_cast<std::size_t>(t.s), {{0.0}, {1.0}, {1.0}});
    const TestArray model = testkit::MakeModel(t.c, t.s, std::vector<double>(static_cast<std::size_t>(t.c * t.s), 0.0), groups, 1);
    const testkit::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {2.0}), model);
    for (double p : out.unit_post) EXPECT_TRUE(std::isnan(p)) << Show(p);
    for (double p : out.group_post) EXPECT_TRUE(std::isnan(p)) << Show(p);
    for (double m : out.maha) EXPECT_EQ(m, 4.0);
    EXPECT_SAME_BITS(out.ll[0], -Inf);
  }
}

TEST(DegenerateWeights, NoUnitsPerGroup) {
  // Pi with no rows: no unit is evaluated, so its NumUnitsPerGroup check never runs and
  // even D = 66, where the Laplace unit would refuse its Bessel order, is scored. hand:
  // x_i = i - 0.5 (i = 1..66): Q = I, mean 0 gives sum (i - 0.5)^2 = 95826.5; Q = 2I,
  // mean 0.5 gives 2 sum (i - 1)^2 = 187330. Group posteriors are empty sums (0) and
  // ll = ln 0 = -inf.
  const int D = 66;
  std::vector<double> x(D), half(D, 0.5);
  for (int i = 0; i < D; ++i) x[static_cast<std::size_t>(i)] = i + 0.5;
  const TestArray model =
      testkit::MakeModel(0, 2, {}, {{std::vector<double>(D, 0.0), Identity(D), Identity(D)}, {half, Identity(D), Identity(D, 2.0)}}, D);
  const testkit::Outputs out = ScoreBoth(TestArray::Matrix(D, 1, x), model);
  EXPECT_TRUE(out.unit_post.empty());
  EXPECT_EQ(out.maha[0], 95826.5);
  EXPECT_EQ(out.maha[1], 187330.0);
  EXPECT_SAME_BITS(out.group_post[0], 0.0);
  EXPECT_SAME_BITS(out.group_post[1], 0.0);
  EXPECT_SAME_BITS(out.ll[0], -Inf);
  EXPECT_SAME_BITS(out.nll, Inf);
}

TEST(DegenerateWeights, NoGroups) {
  // Pi with no columns: nothing is read from the groups (there are none, and the cells are
  // empty); only the log-likelihoods are written, ln 0 = -inf.
  TestArray model = testkit::MakeModel(3, 0, {}, {}, 5);
  const testkit::Outputs out = ScoreBoth(TestArray::Matrix(5, 2, std::vector<double>(10, 1.0)), model);
  EXPECT_TRUE(out.unit_post.empty() && out.group_post.empty() && out.maha.empty());
  EXPECT_SAME_BITS(out.ll[0], -Inf);
  EXPECT_SAME_BITS(out.ll[1], -Inf);
  EXPECT_SAME_BITS(out.nll, Inf);
}


}  // namespace
}  // namespace quorvane
