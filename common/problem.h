// The inputs and results of one call, as the evaluator reads and writes them.
//
// A Problem only points into arrays that the host owns; ValidateProblem (validate.h) builds
// it once every array it points into has been checked to have the shape it is read with.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane {

struct Group {
  const double* mean;     // D values
  const double* cov;      // D x D, column-major; the eigen-solver reads its upper triangle
  const double* inv_cov;  // D x D, column-major; used exactly as stored
};

// The mixture: c = NumUnitsPerGroup units in each of s groups, in dimension D. Unit u of
// group g has the flat index u + g*c, the element order of the weights.
struct Model {
  std::int32_t c = 0;
  std::int32_t s = 0;
  std::int32_t D = 0;          // set whenever there are samples
  const double* pi = nullptr;  // c x s weights, column-major
  std::vector<Group> groups;   // s entries whenever there are samples
};

struct Problem {
  const double* X = nullptr;  // D x N samples, column-major: sample i starts at X + i*D
  std::int32_t N = 0;
  Model model;
};

// Where the results of one call go, all column-major with column i belonging to sample i:
// nll 1 double, ll N doubles, unit_post (c*s) x N, group_post and maha s x N. The scorers
// take null for unit_post, group_post and maha when the caller does not want them.
struct Results {
  double* nll;
  double* ll;
  double* unit_post;
  double* group_post;
  double* maha;
};

}  // namespace quorvane
