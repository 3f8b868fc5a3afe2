// The inputs of one call, read from the host's arrays and checked once.
//
// The core never includes the host's headers. It sees host arrays only through HostView:
// the class, shape and double values of an array, a field of a struct's first element and
// an entry of a cell. The gateway implements HostView over the host's arrays; the tests
// implement it over plain C++ values.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane {

using ArrayHandle = const void*;  // an array owned by the host; nullptr stands for "none"

enum class ArrayClass { Double, Cell, Struct, Other };

struct ArrayInfo {
  ArrayClass cls = ArrayClass::Other;
  bool complex = false;
  bool sparse = false;
  std::int64_t rows = 0;      // entry 0 of the dimension list
  std::int64_t cols = 0;      // entry 1 of the dimension list
  std::int64_t elements = 0;  // product of all dimensions
  const double* data = nullptr;  // for a full double array
};

class HostView {
 public:
  virtual ~HostView() = default;
  virtual ArrayInfo Describe(ArrayHandle array) const = 0;
  // Field `name` of element 0 of a struct; nullptr if it has no such field or no element.
  virtual ArrayHandle Field(ArrayHandle structure, const char* name) const = 0;
  // Entry `index` (0-based, linear) of a cell array with more than `index` entries.
  virtual ArrayHandle Cell(ArrayHandle cell, std::int64_t index) const = 0;
};

struct Group {
  const double* mean;      // D values
  const double* cov;       // D x D, column-major; the upper triangle is used
  const double* inv_cov;   // D x D, column-major; used as stored
};

// A model as the evaluator reads it. groups has s entries whenever samples are evaluated.
struct Model {
  std::int32_t c = 0;  // NumUnitsPerGroup: rows of Pi
  std::int32_t s = 0;  // NumGroups: columns of Pi
  std::int32_t D = 0;  // dimension: rows of Samples
  const double* pi = nullptr;  // c x s weights, unit u of group g at u + g*c
  std::vector<Group> groups;
};

// The sample matrix and the model of one call.
struct Problem {
  const double* X = nullptr;
  std::int32_t x_rows = 0;  // column stride of X; at least D when samples are evaluated
  std::int32_t N = 0;       // number of samples (columns of X)
  Model model;
};

// Reads and checks X and the model. Everything that evaluating the samples reads is
// checked to exist, to hold real double values and to be large enough; what the
// evaluation does not read (the groups when N = 0) is not required. Throws
// quorvane::Error with an id "quorvane:<what>" and a message naming the argument.
Problem ReadProblem(const HostView& host, ArrayHandle X, ArrayHandle model);

}  // namespace quorvane
