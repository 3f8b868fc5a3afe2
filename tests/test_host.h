// The fixtures the evaluator tests share, over the plain C++ host of host_support.h: model
// records, scoring with both evaluators, and checks of their results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eval/array_routines.h"
#include "tests/reference/reference_scorer.h"
#include "eval/scorer.h"
#include "tests/host_support.h"
#include "tests/test_support.h"

namespace quorvane::testkit {

// A model record with the five fields; groups given as (mean, covariance, inverse).
struct GroupSpec {
  std::vector<double> mean;
  std::vector<double> cov;
  std::vector<double> inv_cov;
};

inline TestArray MakeModel(std::int64_t c, std::int64_t s, std::vector<double> pi,
                           const std::vector<GroupSpec>& groups, std::int64_t D) {
  TestArray model = TestArray::Struct();
  std::vector<TestArray> means, covs, invs;
  for (const GroupSpec& g : groups) {
    means.push_back(TestArray::Column(g.mean));
    covs.push_back(TestArray::Matrix(D, D, g.cov));
    invs.push_back(TestArray::Matrix(D, D, g.inv_cov));
  }
  model.fields["Pi"] = TestArray::Matrix(c, s, std::move(pi));
  model.fields["Means"] = TestArray::Cells(std::move(means));
  model.fields["C"] = TestArray::Cells(std::move(covs));
  model.fields["CInv"] = TestArray::Cells(std::move(invs));
  model.fields["Samples"] = TestArray::Matrix(D, 1, std::vector<double>(static_cast<std::size_t>(D)));
  return model;
}

inline std::vector<double> Identity(int D, double scale = 1.0) {
  std::vector<double> m(static_cast<std::size_t>(D * D), 0.0);
  for (int i = 0; i < D; ++i) m[static_cast<std::size_t>(i * D + i)] = scale;
  return m;
}

// One-dimensional groups N(mean, cov) with the given stored inverses.
inline std::vector<GroupSpec> Groups1D(const std::vector<double>& means, const std::vector<double>& covs,
                                       const std::vector<double>& invs) {
  std::vector<GroupSpec> groups;
  for (std::size_t g = 0; g < means.size(); ++g) groups.push_back({{means[g]}, {covs[g]}, {invs[g]}});
  return groups;
}

inline void ExpectSameOutputs(const Outputs& a, const Outputs& b) {
  const std::optional<std::string> difference = FirstDifference(a, b);
  EXPECT_FALSE(difference) << *difference;
}

// Reads X and the model, scores them with Score and with ScoreReference, checks that
// both write the same bits and returns Score's results.
inline Outputs ScoreBoth(const TestArray& X, const TestArray& model) {
  const Problem problem = Read(X, model);
  Outputs out(problem), ref(problem);
  Score(problem, out.Slots());
  ScoreReference(problem, ref.Slots());
  const std::optional<std::string> unwritten = out.FirstUnwritten();
  EXPECT_FALSE(unwritten) << *unwritten << " left unwritten by a call that succeeded";
  ExpectSameOutputs(out, ref);
  return out;
}

// The error that scoring raises (the same from Score and ScoreReference), if any.
inline std::optional<Raised> ScoreError(const TestArray& X, const TestArray& model) {
  const Problem problem = Read(X, model);
  Outputs out(problem), ref(problem);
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

// A covariance full of NaN makes the reference LAPACK's dsyevd fail for orders 3 to 25
// (orders 1 and 2, and the divide-and-conquer orders from 26, come back with INFO = 0);
// tests that need a failing group skip where the solver accepts it.
inline bool SolverRejectsNaN(int n) {
  const std::size_t size = static_cast<std::size_t>(n * n);
  const std::vector<double> C(size, NaN);
  std::vector<double> W(static_cast<std::size_t>(n)), V(size);
  return Catch([&] { EigValVec(C.data(), W.data(), V.data(), n); }).has_value();
}

// True when text is `rows` lines of `cols` "%lf\t" fields (digits, a point and six
// digits, or nan / inf, each with an optional minus), each line ended by "\n", then "\n\n".
inline bool IsPrintedMatrix(const std::string& text, int rows, int cols) {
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

// Per sample: each group posterior is the left-to-right double sum of its units'
// posteriors (bit for bit), and the unit posteriors add up to 1. Each posterior is within
// half an ulp (relative 2^-53) of its exact value, whose sum is 1, and the K - 1 additions
// of partial sums up to about 1 add at most 2^-53 each: |sum - 1| <= K * 2^-53.
inline void ExpectPosteriorConsistency(const Outputs& out, int c, int s) {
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

}  // namespace quorvane::testkit
