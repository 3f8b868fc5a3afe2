// The checks every host's arguments go through before anything is scored.
//
// A host shows its arrays to ValidateProblem through a ProblemSource: the samples X, the
// weights, the dimension D, and for each per-group part (means, covariances, inverses) a
// container with one entry per group. ValidateProblem checks that every array the
// evaluation reads exists, holds real double values and has exactly the shape it is read
// with, and returns the Problem that points into them. Each host names its arguments in
// its own terms (ArgumentNames), so the messages speak the caller's language.
#pragma once

#include <cstdint>
#include <string>

#include "common/problem.h"

namespace quorvane {

enum class ArrayClass { Double, Cell, Struct, Other };

// What a host shows of one array.
struct ArrayInfo {
  ArrayClass cls = ArrayClass::Other;
  bool complex = false;
  bool sparse = false;
  std::int64_t rows = 0;         // first dimension
  std::int64_t cols = 0;         // second dimension
  std::int64_t pages = 1;        // product of the dimensions after the second (1 for a matrix)
  std::int64_t entries = 0;      // number of entries of a cell array (or sequence)
  const double* data = nullptr;  // values of a real, full double array, column-major
  // The shape as the host writes it in messages (Python: "shape (3,)"); when empty,
  // "rows x cols", with " x pages" when pages != 1.
  std::string shape;
  // What the host was given, in its own terms, for an array that is not real and double
  // or a container that is not one (Python: "dtype <U1", "None", "a dict"). When set, the
  // refusal says so: "<name> must hold <ArgumentNames::real_values>, not <given>" or
  // "<name> must be <ArgumentNames::container>, not <given>". Octave leaves it empty and
  // keeps its fixed texts ("... must be a real, full double array").
  std::string given;
};

enum class GroupPart { Mean = 0, Covariance = 1, Inverse = 2 };

// How a host names its arguments in messages. Octave's: "X", "model.Pi", "model.Means{2}".
struct ArgumentNames {
  std::string x;                 // the samples
  std::string x_layout;          // how the samples are laid out, e.g. "D x N, one sample per column"
  std::string x_sample_axis;     // the axis of X that counts samples, e.g. "columns"
  std::string x_feature_axis;    // the axis of X that counts coordinates, e.g. "rows"
  std::string weights;           // the c x s weights
  std::string dimension_origin;  // where D comes from, e.g. "the number of rows of model.Samples"
  std::string parts[3];          // the containers of means, covariances and inverses
  std::string container;         // what a container must be, e.g. "a cell array"
  std::string entry_open = "{";  // entry g is parts[p] + open + (g + entry_base) + close
  std::string entry_close = "}";
  int entry_base = 1;
  // What a numeric array may hold, for the refusals of a host that fills ArrayInfo::given,
  // e.g. "real numbers (bool, integer or floating point up to 64 bits)".
  std::string real_values;
  // Whether the refusal of a D too large for the eigen-solver says where D comes from and
  // the largest D taken (Python, where D is the number of columns of X); Octave's text
  // names D alone.
  bool explain_dimension = false;
};

class ProblemSource {
 public:
  virtual ~ProblemSource() = default;
  virtual const ArgumentNames& Names() const = 0;
  virtual ArrayInfo Samples() const = 0;  // X, D x N
  virtual ArrayInfo Weights() const = 0;  // c x s
  // The dimension D; asked for only when there are samples.
  virtual std::int64_t Dimension() const = 0;
  // The container of a part (of class Cell with `entries` entries, when it is one), and its
  // entry g for 0 <= g < entries. Asked for only when there are samples and groups.
  virtual ArrayInfo Container(GroupPart part) const = 0;
  virtual ArrayInfo Entry(GroupPart part, std::int64_t g) const = 0;
};

// Checks the arrays of one call, in this order, and returns the Problem over them:
//   X real, full double ("quorvane:X"), its rows and columns within 32 bits
//   ("quorvane:size"), two-dimensional ("quorvane:sampleSize"); the weights real, full
//   double ("quorvane:fieldClass"), their rows and columns within 32 bits ("quorvane:size"),
//   two-dimensional ("quorvane:piSize"), c*s within 32 bits ("quorvane:size"); then, when
//   there are samples, D within 32 bits and small enough for the eigen-solver's 32-bit
//   workspace ("quorvane:size"), and X has D rows ("quorvane:sampleSize"); then, when there
//   are groups too, each container holds at least s entries ("quorvane:fieldClass",
//   "quorvane:cellCount"), and for each group in turn the mean is exactly D x 1 or 1 x D
//   (when D = 0 also 0 x 0, but not 0 x k or k x 0) and the covariance and inverse exactly
//   D x D, all real, full double ("quorvane:fieldClass", "quorvane:meanSize",
//   "quorvane:covSize"). So an array too large for 32 bits is refused as such even when it
//   has pages too. Nothing is read that the evaluation would not read: without samples
//   neither D nor any group, without groups no container.
// Throws quorvane::Error with the identifier and a message naming the argument.
Problem ValidateProblem(const ProblemSource& source);

}  // namespace quorvane
