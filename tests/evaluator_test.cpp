// Host-free tests of the input checks, the array routines, the per-sample evaluator and
// the sample loop, run through ReadProblem + Score (and compared with ScoreReference,
// which must give the same bits and raise the same errors).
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
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "eval/array_routines.h"
#include "eval/eval_sample.h"
#include "eval/model.h"
#include "eval/scorer.h"
#include "special/error.h"
#include "tests/test_host.h"

namespace quorvane {
namespace {

namespace qt = quorvane::testing;
using qt::GroupSpec;
using qt::TestArray;

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();

const char* const EigenMessage = "LAPACK: Error while calling dsyevd in EigValVec\n";
const char* const TooManyUnitsMessage = "The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE";

std::uint64_t Bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

std::string Show(double x) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// Distance between two finite doubles counted in representable steps (0 when equal,
// +0 and -0 equal).
std::int64_t UlpDistance(double a, double b) {
  auto key = [](double x) {
    std::int64_t i;
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

#define EXPECT_SAME_BITS(got, want) \
  EXPECT_EQ(Bits(got), Bits(want)) << "got " << Show(got) << ", want " << Show(want)
#define EXPECT_WITHIN_ULPS(got, want, ulps) \
  EXPECT_LE(UlpDistance(got, want), ulps) << "got " << Show(got) << ", want " << Show(want)

// ---------------------------------------------------------------------------------------
// Building inputs and scoring them.

std::vector<double> Identity(int D, double scale = 1.0) {
  std::vector<double> m(static_cast<std::size_t>(D * D), 0.0);
  for (int i = 0; i < D; ++i) m[static_cast<std::size_t>(i * D + i)] = scale;
  return m;
}

// One-dimensional groups N(mean, cov) with the given stored inverses.
std::vector<GroupSpec> Groups1D(const std::vector<double>& means, const std::vector<double>& covs,
                                const std::vector<double>& invs) {
  std::vector<GroupSpec> groups;
  for (std::size_t g = 0; g < means.size(); ++g) groups.push_back({{means[g]}, {covs[g]}, {invs[g]}});
  return groups;
}

struct Raised {
  std::string message, id, diagnostic;
};

std::optional<Raised> Catch(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return Raised{e.what(), e.id(), e.diagnostic()};
  }
  return std::nullopt;
}

// True when text is `rows` lines of `cols` "%lf\t" fields (digits, a point and six
// digits, or nan / inf, each with an optional minus), each line ended by "\n", then "\n\n".
bool IsPrintedMatrix(const std::string& text, int rows, int cols) {
  std::size_t pos = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const std::size_t tab = text.find('\t', pos);
      if (tab == std::string::npos) return false;
      std::string field = text.substr(pos, tab - pos);
      if (!field.empty() && field[0] == '-') field.erase(0, 1);
      const std::size_t point = field.find('.');
      bool number = point != std::string::npos && point > 0 && field.size() == point + 7;
      for (std::size_t k = 0; number && k < field.size(); ++k) {
        number = k == point || (field[k] >= '0' && field[k] <= '9');
      }
      if (!number && field != "nan" && field != "inf") return false;
      pos = tab + 1;
    }
    if (text.compare(pos, 1, "\n") != 0) return false;
    ++pos;
  }
  return text.compare(pos, std::string::npos, "\n\n") == 0;
}

void ExpectSameOutputs(const qt::Outputs& a, const qt::Outputs& b) {
  EXPECT_SAME_BITS(a.nll, b.nll);
  auto same = [](const std::vector<double>& x, const std::vector<double>& y, const char* what) {
    ASSERT_EQ(x.size(), y.size()) << what;
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_SAME_BITS(x[i], y[i]) << what << "[" << i << "]";
  };
  same(a.ll, b.ll, "ll");
  same(a.unit_post, b.unit_post, "unit_post");
  same(a.group_post, b.group_post, "group_post");
  same(a.maha, b.maha, "maha");
}

// Reads X and the model, scores them with Score and with ScoreReference, checks that
// both write the same bits and returns Score's results.
qt::Outputs ScoreBoth(const TestArray& X, const TestArray& model) {
  qt::TestView view;
  const Problem problem = ReadProblem(view, &X, &model);
  qt::Outputs out(problem), ref(problem);
  Score(problem, out.Slots());
  ScoreReference(problem, ref.Slots());
  ExpectSameOutputs(out, ref);
  return out;
}

// The error that scoring raises (the same from Score and ScoreReference), if any.
std::optional<Raised> ScoreError(const TestArray& X, const TestArray& model) {
  qt::TestView view;
  const Problem problem = ReadProblem(view, &X, &model);
  qt::Outputs out(problem), ref(problem);
  const std::optional<Raised> got = Catch([&] { Score(problem, out.Slots()); });
  const std::optional<Raised> want = Catch([&] { ScoreReference(problem, ref.Slots()); });
  EXPECT_EQ(got.has_value(), want.has_value());
  if (got && want) {
    EXPECT_EQ(got->message, want->message);
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->diagnostic, want->diagnostic);
  }
  return got;
}

// Per sample: each group posterior is the left-to-right double sum of its units'
// posteriors (bit for bit), and the unit posteriors add up to 1. Each posterior is within
// half an ulp (relative 2^-53) of its exact value, whose sum is 1, and the K - 1 additions
// of partial sums up to about 1 add at most 2^-53 each: |sum - 1| <= K * 2^-53.
void ExpectPosteriorConsistency(const qt::Outputs& out, int c, int s) {
  const std::size_t K = static_cast<std::size_t>(c * s);
  for (std::size_t i = 0; i < out.ll.size(); ++i) {
    double total = 0.0;
    for (int g = 0; g < s; ++g) {
      double sum = 0.0;
      for (int u = 0; u < c; ++u) sum += out.unit_post[i * K + static_cast<std::size_t>(u + g * c)];
      EXPECT_SAME_BITS(out.group_post[i * static_cast<std::size_t>(s) + static_cast<std::size_t>(g)], sum)
          << "sample " << i << " group " << g;
    }
    for (std::size_t k = 0; k < K; ++k) total += out.unit_post[i * K + k];
    EXPECT_LE(std::abs(total - 1.0), static_cast<double>(K) * std::ldexp(1.0, -53)) << "sample " << i;
  }
}

// ---------------------------------------------------------------------------------------
// The sample loop.

// N(0, 1) in one dimension, one unit of weight 1: every sample's log-likelihood is the
// double Gaussian log-density -0.9189385332046727 - 0.5 x^2 (the 100-bit exp/log round
// trip returns it unchanged; checked for these values by the derivation script).
TestArray StandardNormalModel() { return qt::MakeModel(1, 1, {1.0}, Groups1D({0.0}, {1.0}, {1.0}), 1); }

TEST(SampleLoop, NoSamplesEvaluatesNothingAndAveragesToNaN) {
  // Only the shape of Pi is needed: the groups may be anything at all.
  TestArray model = qt::MakeModel(2, 3, std::vector<double>(6, 0.5), {}, 4);
  const TestArray X = TestArray::Matrix(4, 0, {});
  qt::TestView view;
  const Problem problem = ReadProblem(view, &X, &model);
  EXPECT_EQ(problem.N, 0);
  EXPECT_EQ(problem.model.c, 2);
  EXPECT_EQ(problem.model.s, 3);

  const std::function<void(const Problem&, const Results&)> scorers[] = {
      [](const Problem& p, const Results& r) { Score(p, r); }, &ScoreReference};
  for (const auto& score : scorers) {
    // Sentinels stand where per-sample results would go: none may be written.
    double nll = 7.0, ll = 7.0, unit_post = 7.0, group_post = 7.0, maha = 7.0;
    score(problem, {&nll, &ll, &unit_post, &group_post, &maha});
    EXPECT_TRUE(std::isnan(nll)) << Show(nll);  // -(0.0 / 0)
    EXPECT_EQ(ll, 7.0);
    EXPECT_EQ(unit_post, 7.0);
    EXPECT_EQ(group_post, 7.0);
    EXPECT_EQ(maha, 7.0);
  }
}

TEST(SampleLoop, SingleSampleAverageIsMinusItsLogLikelihood) {
  const TestArray model = StandardNormalModel();
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {0.7}), model);
  // floats: -0.5*1*LogTwoPi - 0.5*0 - 0.5*(0.7*0.7)
  EXPECT_SAME_BITS(out.ll[0], -1.1639385332046723);
  EXPECT_SAME_BITS(out.nll, 1.1639385332046723);
}

TEST(SampleLoop, AverageIsTheLeftToRightDoubleSum) {
  const TestArray model = StandardNormalModel();
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 4, {0.3, 0.7, 1.5, 0.05}), model);
  // floats: the Gaussian log-density of each sample.
  const double want_ll[] = {-0.9639385332046725, -1.1639385332046723, -2.0439385332046722,
                            -0.9201885332046724};
  for (int i = 0; i < 4; ++i) EXPECT_SAME_BITS(out.ll[i], want_ll[i]) << "sample " << i;
  // floats: -((((0 + l0) + l1) + l2) + l3) / 4. Summed from the right it is
  // 1.2730010332046722, exactly or pairwise 1.2730010332046724: only the plain
  // left-to-right order gives these bits.
  EXPECT_SAME_BITS(out.nll, 1.2730010332046726);
  // hand: d = x, Q d = 0 + 1 * x = x, so m = 0 + x * x: the product rounded once.
  const double xs[] = {0.3, 0.7, 1.5, 0.05};
  for (int i = 0; i < 4; ++i) EXPECT_SAME_BITS(out.maha[i], xs[i] * xs[i]);
}

// 2-D samples spread over -1.4 .. 1.4 and -0.8 .. 0.8, every fifth a repeat of the one
// before (a repeated log-density must give the same bits as a fresh one).
std::vector<double> Spread2D(int n) {
  std::vector<double> X;
  for (int i = 0; i < n; ++i) {
    if (i % 5 == 4) {
      X.push_back(X[X.size() - 2]);
      X.push_back(X[X.size() - 2]);
      continue;
    }
    X.push_back(((i * 37) % 23) * 0.125 - 1.4);
    X.push_back(((i * 11) % 17) * 0.1 - 0.8);
  }
  return X;
}

TEST(SampleLoop, ResultsDoNotDependOnTheThreadCount) {
  // c = 6 brings in the units of rows 0 of the tabled families; the uniform and cone
  // units (squared radius 1) put part of the samples outside their support.
  std::vector<double> pi(12);
  for (std::size_t k = 0; k < pi.size(); ++k) pi[k] = 0.05 + 0.01 * static_cast<double>(k);
  const TestArray model = qt::MakeModel(
      6, 2, pi, {{{0.0, 0.0}, Identity(2), Identity(2)}, {{0.5, -0.25}, {3.0, 1.0, 1.0, 1.0}, {0.5, -0.5, -0.5, 1.5}}}, 2);
  const TestArray X = TestArray::Matrix(2, 200, Spread2D(200));
  qt::TestView view;
  const Problem problem = ReadProblem(view, &X, &model);
  qt::Outputs ref(problem);
  ScoreReference(problem, ref.Slots());
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    qt::Outputs out(problem);
    Score(problem, out.Slots(), threads);
    ExpectSameOutputs(out, ref);
  }
  // Results the caller does not want may be left out.
  std::vector<double> ll(200);
  double nll = 0;
  Score(problem, {&nll, ll.data(), nullptr, nullptr, nullptr}, 4);
  EXPECT_SAME_BITS(nll, ref.nll);
  for (std::size_t i = 0; i < ll.size(); ++i) EXPECT_SAME_BITS(ll[i], ref.ll[i]) << i;
}

TEST(SampleLoop, ColumnStrideIsTheRowCountOfX) {
  // X has 3 rows but the model works in D = 2: sample i is X[3i], X[3i + 1]. hand:
  // Q = I, mean 0: (1, 2) -> 5, (3, 4) -> 25. With a stride of D the second sample would
  // be (99, 3) -> 9810.
  const TestArray model = qt::MakeModel(1, 1, {1.0}, {{{0.0, 0.0}, Identity(2), Identity(2)}}, 2);
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(3, 2, {1.0, 2.0, 99.0, 3.0, 4.0, 99.0}), model);
  EXPECT_EQ(out.maha[0], 5.0);
  EXPECT_EQ(out.maha[1], 25.0);
  // floats: -0.5*2*LogTwoPi - 0.5*0 - 0.5*25.
  EXPECT_SAME_BITS(out.ll[1], -14.337877066409344);
}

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
    const TestArray model = qt::MakeModel(t.c, t.s, t.pi, t.groups, t.D);
    const auto N = static_cast<std::int64_t>(t.X.size()) / t.D;
    const qt::Outputs out = ScoreBoth(TestArray::Matrix(t.D, N, t.X), model);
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
    const TestArray model = qt::MakeModel(1, 1, {1.0}, Groups1D({2.0}, {t.a}, {1.0 / t.a}), 1);
    const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {2.0}), model);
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
  const TestArray model = qt::MakeModel(1, 1, {1.0}, {{{1, 2, 3}, C, Identity(3)}}, 3);
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(3, 1, {1, 2, 3}), model);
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
    const TestArray model = qt::MakeModel(1, 1, {1.0}, {{{0.0, 0.0}, t.cov, t.inv}}, 2);
    const qt::Outputs out = ScoreBoth(TestArray::Matrix(2, 1, {1.0, 3.0}), model);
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
      {"[0] alone", qt::MakeModel(1, 1, {1.0}, Groups1D({0.0}, {0.0}, {1.0}), 1), {0.5}, {0.25}, {NaN}, Inf},
      {"diag(2, 0) alone", qt::MakeModel(1, 1, {1.0}, {{{0.0, 0.0}, singular2, Identity(2)}}, 2),
       {0.5, 1.0}, {1.25}, {NaN}, Inf},
      {"beside N(0, 1)", qt::MakeModel(1, 2, {0.5, 0.5}, Groups1D({0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}), 1),
       {0.5}, {0.25, 0.25}, {0.0, NaN}, Inf},
      {"with weight 0", qt::MakeModel(1, 2, {1.0, 0.0}, Groups1D({0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}), 1),
       {0.5}, {0.25, 0.25}, {NaN, NaN}, -1.0439385332046724},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const auto D = static_cast<std::int64_t>(t.x.size());
    const qt::Outputs out = ScoreBoth(TestArray::Matrix(D, 1, t.x), t.model);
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
  const TestArray model = qt::MakeModel(1, 4, pi, Groups1D({0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}), 1);
  const std::vector<double> post = {0.10256410256410257, 0.2564102564102564, 0.5128205128205128,
                                    0.1282051282051282};
  const struct {
    double x, l, ll;
  } cases[] = {{44.0, -968.9189385332047, -968.944256341189}, {64.0, -2048.9189385332047, -2048.944256341189}};
  for (const auto& t : cases) {
    SCOPED_TRACE(Show(t.x));
    ASSERT_EQ(std::exp(t.l), 0.0);  // the density itself is not a double
    const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {t.x}), model);
    EXPECT_WITHIN_ULPS(out.ll[0], t.ll, 1);
    for (int k = 0; k < 4; ++k) EXPECT_WITHIN_ULPS(out.unit_post[k], post[k], 1) << k;
    ExpectPosteriorConsistency(out, 1, 4);
  }
}

TEST(ExtendedRange, UnequalTinyDensities) {
  // N(0, 1), N(10, 1), N(-20, 1) at x = 50: l = -1250.92, -800.92, -2450.92 (floats).
  // mpmath: the posteriors 2.46e-196, 1 - 8e-197 (rounds to 1) and e^-1650 (rounds to 0).
  const TestArray model = qt::MakeModel(1, 3, {0.2, 0.3, 0.5}, Groups1D({0, 10, -20}, {1, 1, 1}, {1, 1, 1}), 1);
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {50.0}), model);
  EXPECT_WITHIN_ULPS(out.ll[0], -802.1229113375307, 1);
  EXPECT_WITHIN_ULPS(out.unit_post[0], 2.4625887123248375e-196, 1);
  EXPECT_EQ(out.unit_post[1], 1.0);
  EXPECT_EQ(out.unit_post[2], 0.0);
}

TEST(ExtendedRange, LimitOfTheExponentRange) {
  // The smallest positive extended number is 2^(-2^30), whose log is -744261117.95
  // (mpmath). Two identical groups N(0, 1) with weights 0.75 and 0.5:
  // - x = 37000: l = -684500000.9189385 still has a density; ll = l + ln 1.25
  //   (mpmath) and the posteriors are 0.6 and 0.4.
  // - x = 40000: l = -800000000.9189385 (floats) underflows to 0 when rounded to
  //   nearest, so both totals are 0: posteriors 0/0 = NaN and ll = ln 0 = -inf.
  const TestArray model = qt::MakeModel(1, 2, {0.75, 0.5}, Groups1D({0, 0}, {1, 1}, {1, 1}), 1);
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 2, {37000.0, 40000.0}), model);
  EXPECT_WITHIN_ULPS(out.ll[0], -684500000.6957949, 1);
  EXPECT_WITHIN_ULPS(out.unit_post[0], 0.6, 1);
  EXPECT_WITHIN_ULPS(out.unit_post[1], 0.4, 1);
  EXPECT_SAME_BITS(out.ll[1], -Inf);
  EXPECT_TRUE(std::isnan(out.unit_post[2]) && std::isnan(out.unit_post[3]));
  EXPECT_TRUE(std::isnan(out.group_post[2]) && std::isnan(out.group_post[3]));
  EXPECT_SAME_BITS(out.nll, Inf);  // -(finite - inf) / 2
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
    const TestArray full = qt::MakeModel(t.c, 3, t.pi_full, t.full, t.D);
    const TestArray reduced = qt::MakeModel(t.c, 2, t.pi_reduced, t.reduced, t.D);
    const TestArray X = TestArray::Matrix(t.D, 1, t.x);
    const qt::Outputs a = ScoreBoth(X, full);
    const qt::Outputs b = ScoreBoth(X, reduced);
    EXPECT_SAME_BITS(a.ll[0], b.ll[0]);
    for (int u = 0; u < t.c; ++u) {
      EXPECT_SAME_BITS(a.unit_post[u], b.unit_post[u]);
      EXPECT_SAME_BITS(a.unit_post[t.c + u], 0.0);
      EXPECT_SAME_BITS(a.unit_post[2 * t.c + u], b.unit_post[t.c + u]);
    }
    EXPECT_SAME_BITS(a.group_post[1], 0.0);
  }
  // The one-unit case against its closed form (mpmath), tolerance as in MatchClosedForms.
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {0.75}),
                              qt::MakeModel(1, 3, {0.6, 0.0, 0.4}, Groups1D({0, 1, 2}, {1, 1, 1}, {1, 1, 1}), 1));
  EXPECT_NEAR(out.ll[0], -1.371436907935265, 2e-13);
  EXPECT_NEAR(out.unit_post[0], 0.7120712879653152, 2e-13);
  EXPECT_NEAR(out.unit_post[2], 0.28792871203468484, 2e-13);
}

TEST(DegenerateWeights, NegativeWeightSumIsLeftOutOfTheLikelihoodOnly) {
  // Groups N(0, 1), N(1, 2), N(-1, 0.5) with weights 0.5, -0.25, 0.75 at x = 0.25.
  // mpmath: posteriors pi_g f_g / sum of all three terms; ll = ln(0.5 f_0 + 0.75 f_2).
  const TestArray model =
      qt::MakeModel(1, 3, {0.5, -0.25, 0.75}, Groups1D({0, 1, -1}, {1, 2, 0.5}, {1, 0.5, 2}), 1);
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {0.25}), model);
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
    const TestArray model = qt::MakeModel(t.c, t.s, std::vector<double>(static_cast<std::size_t>(t.c * t.s), 0.0), groups, 1);
    const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 1, {2.0}), model);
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
      qt::MakeModel(0, 2, {}, {{std::vector<double>(D, 0.0), Identity(D), Identity(D)}, {half, Identity(D), Identity(D, 2.0)}}, D);
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(D, 1, x), model);
  EXPECT_TRUE(out.unit_post.empty());
  EXPECT_EQ(out.maha[0], 95826.5);
  EXPECT_EQ(out.maha[1], 187330.0);
  EXPECT_SAME_BITS(out.group_post[0], 0.0);
  EXPECT_SAME_BITS(out.group_post[1], 0.0);
  EXPECT_SAME_BITS(out.ll[0], -Inf);
  EXPECT_SAME_BITS(out.nll, Inf);
}

TEST(DegenerateWeights, NoGroups) {
  // Pi with no columns: nothing is read from X or the groups (X is even shorter than D);
  // only the log-likelihoods are written, ln 0 = -inf.
  TestArray model = qt::MakeModel(3, 0, {}, {}, 5);
  const qt::Outputs out = ScoreBoth(TestArray::Matrix(1, 2, {1.0, 2.0}), model);
  EXPECT_TRUE(out.unit_post.empty() && out.group_post.empty() && out.maha.empty());
  EXPECT_SAME_BITS(out.ll[0], -Inf);
  EXPECT_SAME_BITS(out.ll[1], -Inf);
  EXPECT_SAME_BITS(out.nll, Inf);
}

// ---------------------------------------------------------------------------------------
// Properties of the posteriors.

TEST(Posteriors, ScalingAllWeightsByAPowerOfTwoChangesOnlyTheLikelihood) {
  // Multiplying every weight by 2^k scales every product, total and group sum exactly
  // (rounding commutes with it), and leaves pi / S unchanged: the posteriors keep their
  // bits, and ll moves by k ln 2, up to the final roundings of the two ll (<= 1 ulp each).
  const std::vector<double> q2d = {0.5, -0.5, -0.5, 1.5};
  const struct {
    const char* name;
    int D, c, s;
    std::vector<double> pi;
    std::vector<GroupSpec> groups;
    std::vector<double> X;
  } cases[] = {
      {"1-D, three groups", 1, 1, 3, {0.5, 0.3, 0.2},
       Groups1D({0.0, 1.5, -2.0}, {1.0, 4.0, 0.25}, {1.0, 0.25, 4.0}), {0.5, -1.0, 3.0}},
      {"2-D, two units", 2, 2, 2, {0.1, 0.2, 0.3, 0.4},
       {{{0.0, 0.0}, Identity(2), Identity(2)}, {{1.0, 1.0}, {3.0, 1.0, 1.0, 1.0}, q2d}},
       {1.0, 0.5, 2.0, -1.0, 30.0, -20.0}},
      // Four units: with three or more terms the order of a group's sum shows in its bits.
      {"2-D, four units", 2, 4, 2, {0.1, 0.2, 0.05, 0.3, 0.4, 0.15, 0.25, 0.35},
       {{{0.0, 0.0}, Identity(2), Identity(2)}, {{1.0, 1.0}, {3.0, 1.0, 1.0, 1.0}, q2d}},
       Spread2D(40)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const auto N = static_cast<std::int64_t>(t.X.size()) / t.D;
    const TestArray X = TestArray::Matrix(t.D, N, t.X);
    const qt::Outputs base = ScoreBoth(X, qt::MakeModel(t.c, t.s, t.pi, t.groups, t.D));
    ExpectPosteriorConsistency(base, t.c, t.s);
    for (int k : {1, 10, -7, 100}) {
      SCOPED_TRACE(k);
      std::vector<double> pi = t.pi;
      for (double& p : pi) p = std::ldexp(p, k);
      const qt::Outputs out = ScoreBoth(X, qt::MakeModel(t.c, t.s, pi, t.groups, t.D));
      for (std::size_t i = 0; i < out.unit_post.size(); ++i) EXPECT_SAME_BITS(out.unit_post[i], base.unit_post[i]);
      for (std::size_t i = 0; i < out.group_post.size(); ++i) EXPECT_SAME_BITS(out.group_post[i], base.group_post[i]);
      for (std::size_t i = 0; i < out.ll.size(); ++i) {
        const double shift = k * 0.6931471805599453;
        const double scale = std::max({std::abs(base.ll[i]), std::abs(out.ll[i]), 1.0});
        EXPECT_NEAR(out.ll[i], base.ll[i] + shift, 4 * std::ldexp(scale, -52)) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Array routines.

TEST(ArrayRoutines, VecSubCoversNTimesMElements) {
  const double a[] = {1, 2, 3, 4, 5, 6, 7};
  const double b[] = {0.5, -2, 3, 8, 0, 1, 7};
  double out[] = {9, 9, 9, 9, 9, 9, 9};
  VecSub(a, b, out, 2, 3);
  const double want[] = {0.5, 4, 0, -4, 5, 5, 9};  // hand; the 7th element is not touched
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(ArrayRoutines, MatVecMul) {
  // hand: [[1, 2, 3], [4, 5, 6]] * [[1, -1], [0, 2], [1, 0.5]] = [[4, 4.5], [10, 9]].
  const double M[] = {1, 4, 2, 5, 3, 6};
  const double V[] = {1, 0, 1, -1, 2, 0.5};
  double out[] = {9, 9, 9, 9, 9};
  MatVecMul(M, V, out, 2, 3, 2);
  const double want[] = {4, 10, 4.5, 9, 9};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], want[i]) << i;

  // Terms are added from k = 0 upward: (2^53 + 1) rounds to even (2^53), and so does
  // adding the second 1; any other order first forms 1 + 1 = 2 and gives 2^53 + 2.
  const double row[] = {9007199254740992.0, 1, 1};
  const double ones[] = {1, 1, 1};
  double dot = 0;
  MatVecMul(row, ones, &dot, 1, 3, 1);
  EXPECT_EQ(dot, 9007199254740992.0);

  // Nothing is written for rows or cols <= 0; inner <= 0 gives zeros.
  const struct {
    int rows, inner, cols;
    double want;
  } cases[] = {{0, 3, 1, 9}, {1, 3, 0, 9}, {-1, 3, 1, 9}, {1, 3, -2, 9}, {1, 0, 1, 0}, {1, -4, 1, 0}};
  for (const auto& t : cases) {
    double x[] = {9, 9};
    MatVecMul(M, V, x, t.rows, t.inner, t.cols);
    EXPECT_EQ(x[0], t.want) << t.rows << " " << t.inner << " " << t.cols;
    EXPECT_EQ(x[1], 9.0);
  }
}

TEST(ArrayRoutines, EigValVecKnownSpectra) {
  const double r2 = std::sqrt(2.0);
  const struct {
    int n;
    std::vector<double> C, W;  // C symmetric; W descending (hand)
  } cases[] = {
      {2, {2, 1, 1, 2}, {3, 1}},
      {3, {2, -1, 0, -1, 2, -1, 0, -1, 2}, {2 + r2, 2, 2 - r2}},
      {2, {2, 0, 0, 0}, {2, 0}},
      {2, {3, 1, 1, 1}, {2 + r2, 2 - r2}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.n);
    const std::size_t n = static_cast<std::size_t>(t.n);
    std::vector<double> W(n), V(n * n);
    EigValVec(t.C.data(), W.data(), V.data(), t.n);
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_NEAR(W[j], t.W[j], 4e-14) << j;
      double norm = 0;
      for (std::size_t r = 0; r < n; ++r) {
        double cv = 0;
        for (std::size_t k = 0; k < n; ++k) cv += t.C[r + k * n] * V[k + j * n];
        EXPECT_NEAR(cv, W[j] * V[r + j * n], 4e-14) << "C v = w v, column " << j << " row " << r;
        norm += V[r + j * n] * V[r + j * n];
      }
      EXPECT_NEAR(norm, 1.0, 1e-14) << j;
    }
  }
}

TEST(ArrayRoutines, EigValVecReadsOnlyTheUpperTriangle) {
  const double symmetric[] = {4, 1, -2, 1, 3, 0.5, -2, 0.5, 1};
  const double garbage[] = {4, NaN, 1e300, 1, 3, -7, -2, 0.5, 1};  // strict lower triangle replaced
  double w1[3], v1[9], w2[3], v2[9];
  EigValVec(symmetric, w1, v1, 3);
  EigValVec(garbage, w2, v2, 3);
  for (int i = 0; i < 3; ++i) EXPECT_SAME_BITS(w2[i], w1[i]) << i;
  for (int i = 0; i < 9; ++i) EXPECT_SAME_BITS(v2[i], v1[i]) << i;
  EXPECT_GE(w1[0], w1[1]);
  EXPECT_GE(w1[1], w1[2]);
}

TEST(ArrayRoutines, EigValVecRefusesTheEmptyMatrix) {
  const std::optional<Raised> e = Catch([] { EigValVec(nullptr, nullptr, nullptr, 0); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, EigenMessage);
  EXPECT_EQ(e->id, "");
  EXPECT_EQ(e->diagnostic, "\n\n");
}

TEST(ArrayRoutines, PrintMatrixFormat) {
  // hand: the 2 x 3 matrix [[1, 0.125, -0], [-2.5, 1e6, 3.0000004]] stored column-major,
  // each element "%lf\t", each row ended by "\n", "\n\n" after the last; appended.
  const double M[] = {1, -2.5, 0.125, 1e6, -0.0, 3.0000004};
  std::string text = "x";
  PrintMatrix(M, 2, 3, text);
  EXPECT_EQ(text, "x1.000000\t0.125000\t-0.000000\t\n-2.500000\t1000000.000000\t3.000000\t\n\n\n");
  EXPECT_TRUE(IsPrintedMatrix(text.substr(1), 2, 3));  // the layout check used below
  EXPECT_FALSE(IsPrintedMatrix(text.substr(1), 3, 2));
  std::string empty;
  PrintMatrix(M, 0, 3, empty);
  EXPECT_EQ(empty, "\n\n");
}

// ---------------------------------------------------------------------------------------
// Errors raised while scoring, and their order.

// A covariance full of NaN makes the reference LAPACK's dsyevd fail for orders 3 to 25
// (orders 1 and 2, and the divide-and-conquer orders from 26, come back with INFO = 0);
// tests that need a failing group skip where the solver accepts it.
bool SolverRejectsNaN(int n) {
  const std::size_t size = static_cast<std::size_t>(n * n);
  const std::vector<double> C(size, NaN);
  std::vector<double> W(static_cast<std::size_t>(n)), V(size);
  return Catch([&] { EigValVec(C.data(), W.data(), V.data(), n); }).has_value();
}
bool SolverRejectsNaN3() { return SolverRejectsNaN(3); }

GroupSpec Good3() { return {{0, 0, 0}, Identity(3), Identity(3)}; }
GroupSpec NaN3() { return {{0, 0, 0}, std::vector<double>(9, NaN), Identity(3)}; }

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
  if (!SolverRejectsNaN3()) GTEST_SKIP() << "this LAPACK accepts a NaN matrix";
  const TestArray model = qt::MakeModel(1, 2, {0.5, 0.5}, {Good3(), NaN3()}, 3);
  const std::optional<Raised> e = ScoreError(TestArray::Matrix(3, 1, {1, 2, 3}), model);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, EigenMessage);
  EXPECT_EQ(e->id, "");
  EXPECT_TRUE(IsPrintedMatrix(e->diagnostic, 3, 3)) << e->diagnostic;
}

TEST(ScoringErrors, OrderWithinACall) {
  // Group g's decomposition comes before its units, and all of group 0 before group 1.
  const std::vector<double> pi79(158, 1.0);
  {
    SCOPED_TRACE("D = 0, c = 79: group 0's decomposition fails before any unit");
    const TestArray model = qt::MakeModel(79, 2, pi79, {{{}, {}, {}}, {{}, {}, {}}}, 0);
    const std::optional<Raised> e = ScoreError(TestArray::Matrix(0, 1, {}), model);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, EigenMessage);
  }
  {
    SCOPED_TRACE("N = 0 raises neither");
    const TestArray model = qt::MakeModel(79, 2, pi79, {NaN3(), Good3()}, 3);
    const qt::Outputs out = ScoreBoth(TestArray::Matrix(3, 0, {}), model);
    EXPECT_TRUE(std::isnan(out.nll));
  }
  if (!SolverRejectsNaN3()) GTEST_SKIP() << "this LAPACK accepts a NaN matrix";
  const struct {
    const char* name;
    int c;
    std::vector<GroupSpec> groups;
    const char* message;
  } cases[] = {
      {"group 1 fails, c = 1", 1, {Good3(), NaN3()}, EigenMessage},
      {"group 1 fails, c = 79: group 0's first unit refuses first", 79, {Good3(), NaN3()}, TooManyUnitsMessage},
      {"group 0 fails, c = 79", 79, {NaN3(), Good3()}, EigenMessage},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const TestArray model = qt::MakeModel(t.c, 2, std::vector<double>(static_cast<std::size_t>(2 * t.c), 1.0), t.groups, 3);
    const std::optional<Raised> e = ScoreError(TestArray::Matrix(3, 1, {1, 2, 3}), model);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, t.message);
    EXPECT_EQ(e->id, "");
  }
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
  } cases[] = {{"good second group", Identity(D), "Overflow in BesselKN"},
               {"failing second group", std::vector<double>(static_cast<std::size_t>(D * D), NaN), EigenMessage}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const TestArray model =
        qt::MakeModel(3, 2, std::vector<double>(6, 1.0), {{zero, Identity(D), Identity(D)}, {zero, t.cov1, Identity(D)}}, D);
    const TestArray x = TestArray::Matrix(D, 64, X);
    qt::TestView view;
    const Problem problem = ReadProblem(view, &x, &model);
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

// ---------------------------------------------------------------------------------------
// ReadProblem's checks.

struct Input {
  TestArray X, model;
};

// A valid call: c = 1, s = 2, D = 2, one sample.
Input ValidInput() {
  return {TestArray::Matrix(2, 1, {0.5, 1.5}),
          qt::MakeModel(1, 2, {0.5, 0.5}, {{{0, 0}, Identity(2), Identity(2)}, {{1, 1}, Identity(2), Identity(2)}}, 2)};
}

TestArray OfClass(ArrayClass cls, std::int64_t rows = 2, std::int64_t cols = 1) {
  TestArray a;
  a.cls = cls;
  a.rows = rows;
  a.cols = cols;
  if (cls == ArrayClass::Cell) a.cells.resize(static_cast<std::size_t>(rows * cols));
  return a;
}

TestArray Complex(TestArray a) {
  a.complex = true;
  return a;
}

TestArray Sparse(TestArray a) {
  a.sparse = true;
  return a;
}

TestArray& Field(Input& in, const char* name) { return in.model.fields.at(name); }
TestArray& Entry(Input& in, const char* field, int g) { return Field(in, field).cells.at(static_cast<std::size_t>(g)); }

TEST(ReadProblem, RefusesMalformedInput) {
  const std::int64_t Big = Int32Max + 1;
  const struct {
    const char* name;
    std::function<void(Input&)> change;
    const char* id;
  } cases[] = {
      {"X of another class", [](Input& in) { in.X = OfClass(ArrayClass::Other); }, "quorvane:X"},
      {"X a cell", [](Input& in) { in.X = OfClass(ArrayClass::Cell); }, "quorvane:X"},
      {"X a struct", [](Input& in) { in.X = TestArray::Struct(); }, "quorvane:X"},
      {"X complex", [](Input& in) { in.X = Complex(in.X); }, "quorvane:X"},
      {"X sparse", [](Input& in) { in.X = Sparse(in.X); }, "quorvane:X"},
      {"model a double", [](Input& in) { in.model = TestArray::Matrix(1, 1, {1}); }, "quorvane:model"},
      {"model a cell", [](Input& in) { in.model = OfClass(ArrayClass::Cell, 1, 1); }, "quorvane:model"},
      {"model of another class", [](Input& in) { in.model = OfClass(ArrayClass::Other); }, "quorvane:model"},
      {"model an empty struct", [](Input& in) { in.model.empty_struct = true; }, "quorvane:model"},
      {"no Pi", [](Input& in) { in.model.fields.erase("Pi"); }, "quorvane:missingField"},
      {"no Means", [](Input& in) { in.model.fields.erase("Means"); }, "quorvane:missingField"},
      {"no C", [](Input& in) { in.model.fields.erase("C"); }, "quorvane:missingField"},
      {"no CInv", [](Input& in) { in.model.fields.erase("CInv"); }, "quorvane:missingField"},
      {"no Samples", [](Input& in) { in.model.fields.erase("Samples"); }, "quorvane:missingField"},
      {"Pi of another class", [](Input& in) { Field(in, "Pi") = OfClass(ArrayClass::Other, 1, 2); }, "quorvane:fieldClass"},
      {"Pi a cell", [](Input& in) { Field(in, "Pi") = OfClass(ArrayClass::Cell, 1, 2); }, "quorvane:fieldClass"},
      {"Pi complex", [](Input& in) { Field(in, "Pi") = Complex(Field(in, "Pi")); }, "quorvane:fieldClass"},
      {"Pi sparse", [](Input& in) { Field(in, "Pi") = Sparse(Field(in, "Pi")); }, "quorvane:fieldClass"},
      {"Means a double", [](Input& in) { Field(in, "Means") = TestArray::Matrix(2, 2, {0, 0, 1, 1}); }, "quorvane:fieldClass"},
      {"C a struct", [](Input& in) { Field(in, "C") = TestArray::Struct(); }, "quorvane:fieldClass"},
      {"CInv of another class", [](Input& in) { Field(in, "CInv") = OfClass(ArrayClass::Other); }, "quorvane:fieldClass"},
      {"Means with one entry for two groups", [](Input& in) { Field(in, "Means").cells.pop_back(); Field(in, "Means").cols = 1; }, "quorvane:cellCount"},
      {"C with one entry", [](Input& in) { Field(in, "C").cells.pop_back(); Field(in, "C").cols = 1; }, "quorvane:cellCount"},
      {"CInv with none", [](Input& in) { Field(in, "CInv") = TestArray::Cells({}); }, "quorvane:cellCount"},
      {"Means{2} of another class", [](Input& in) { Entry(in, "Means", 1) = OfClass(ArrayClass::Other); }, "quorvane:fieldClass"},
      {"C{1} complex", [](Input& in) { Entry(in, "C", 0) = Complex(Entry(in, "C", 0)); }, "quorvane:fieldClass"},
      {"CInv{2} a cell", [](Input& in) { Entry(in, "CInv", 1) = OfClass(ArrayClass::Cell, 2, 2); }, "quorvane:fieldClass"},
      {"C{2} sparse", [](Input& in) { Entry(in, "C", 1) = Sparse(Entry(in, "C", 1)); }, "quorvane:fieldClass"},
      {"Means{1} shorter than D", [](Input& in) { Entry(in, "Means", 0) = TestArray::Column({0}); }, "quorvane:meanSize"},
      {"C{2} with 3 of 4 elements", [](Input& in) { Entry(in, "C", 1) = TestArray::Matrix(1, 3, {1, 0, 1}); }, "quorvane:covSize"},
      {"CInv{1} 2 x 1", [](Input& in) { Entry(in, "CInv", 0) = TestArray::Column({1, 1}); }, "quorvane:covSize"},
      {"X with fewer rows than D", [](Input& in) { in.X = TestArray::Matrix(1, 2, {0, 0}); }, "quorvane:sampleSize"},
      {"X rows above INT32_MAX", [=](Input& in) { in.X = TestArray::Matrix(Big, 1, {}); }, "quorvane:size"},
      {"X columns above INT32_MAX", [=](Input& in) { in.X = TestArray::Matrix(2, Big, {}); }, "quorvane:size"},
      {"Pi rows above INT32_MAX", [=](Input& in) { Field(in, "Pi") = TestArray::Matrix(Big, 1, {}); }, "quorvane:size"},
      {"Pi columns above INT32_MAX", [=](Input& in) { Field(in, "Pi") = TestArray::Matrix(1, Big, {}); }, "quorvane:size"},
      {"Samples rows above INT32_MAX", [=](Input& in) { Field(in, "Samples") = TestArray::Matrix(Big, 1, {}); }, "quorvane:size"},
      // 46341^2 = 2147488281 and 65536^2 = 2^32 (0 in 32 bits) exceed INT32_MAX.
      {"c * s = 46341^2", [](Input& in) { Field(in, "Pi") = TestArray::Matrix(46341, 46341, {}); }, "quorvane:size"},
      {"c * s = 2^32", [](Input& in) { Field(in, "Pi") = TestArray::Matrix(65536, 65536, {}); }, "quorvane:size"},
      // D = 32767: 2 D^2 + 6 D + 1 = 2147549181 > INT32_MAX (32766 gives 2147418109).
      {"D too large for the eigen-solver", [](Input& in) { Field(in, "Samples") = TestArray::Matrix(32767, 1, {}); }, "quorvane:size"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Input in = ValidInput();
    t.change(in);
    qt::TestView view;
    const std::optional<Raised> e = Catch([&] { ReadProblem(view, &in.X, &in.model); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, t.id) << e->message;
    EXPECT_FALSE(e->message.empty());
  }
  // The missing field is named.
  Input in = ValidInput();
  in.model.fields.erase("CInv");
  qt::TestView view;
  const std::optional<Raised> e = Catch([&] { ReadProblem(view, &in.X, &in.model); });
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->message.find("CInv"), std::string::npos) << e->message;
}

TEST(ReadProblem, AcceptsWhatIsNeverRead) {
  const struct {
    const char* name;
    std::function<void(Input&)> change;
    std::int32_t N, c, s, D;
  } cases[] = {
      {"no samples, no usable groups or Samples",
       [](Input& in) {
         in.X = TestArray::Matrix(2, 0, {});
         Field(in, "Means") = TestArray::Matrix(1, 1, {0});
         Field(in, "C") = OfClass(ArrayClass::Other);
         Field(in, "CInv") = TestArray::Cells({});
         Field(in, "Samples") = TestArray::Matrix(Int32Max + 1, 1, {});
       },
       0, 1, 2, 0},
      {"no samples, c * s = INT32_MAX",
       [](Input& in) {
         in.X = TestArray::Matrix(2, 0, {});
         Field(in, "Pi") = TestArray::Matrix(1, Int32Max, {});
       },
       0, 1, static_cast<std::int32_t>(Int32Max), 0},
      {"no samples, c * s = 46340 * 46341",
       [](Input& in) {
         in.X = TestArray::Matrix(2, 0, {});
         Field(in, "Pi") = TestArray::Matrix(46340, 46341, {});
       },
       0, 46340, 46341, 0},
      {"no groups, X shorter than D",
       [](Input& in) {
         in.X = TestArray::Matrix(1, 3, {0, 0, 0});
         Field(in, "Pi") = TestArray::Matrix(1, 0, {});
         Field(in, "Samples") = TestArray::Matrix(5, 1, {});
         Field(in, "Means") = TestArray::Cells({});
       },
       3, 1, 0, 5},
      {"no groups, the largest D the eigen-solver takes",
       [](Input& in) {
         Field(in, "Pi") = TestArray::Matrix(2, 0, {});
         Field(in, "Samples") = TestArray::Matrix(32766, 1, {});
       },
       1, 2, 0, 32766},
      {"Samples of any class: only its row count",
       [](Input& in) { Field(in, "Samples") = OfClass(ArrayClass::Cell, 2, 3); }, 1, 1, 2, 2},
      {"more cells than groups, X with more rows than D",
       [](Input& in) {
         Field(in, "Means").cells.push_back(OfClass(ArrayClass::Other));
         Field(in, "Means").cols = 3;
         in.X = TestArray::Matrix(4, 1, {0, 0, 0, 0});
       },
       1, 1, 2, 2},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Input in = ValidInput();
    t.change(in);
    qt::TestView view;
    Problem p;
    const std::optional<Raised> e = Catch([&] { p = ReadProblem(view, &in.X, &in.model); });
    ASSERT_FALSE(e.has_value()) << e->id << ": " << e->message;
    EXPECT_EQ(p.N, t.N);
    EXPECT_EQ(p.model.c, t.c);
    EXPECT_EQ(p.model.s, t.s);
    if (t.N > 0) {
      EXPECT_EQ(p.model.D, t.D);
    }
  }
}

}  // namespace
}  // namespace quorvane
