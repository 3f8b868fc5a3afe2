// A call in the form Octave and MATLAB make it: quorvane(X, model), where model is a
// struct whose first element has the fields Pi, Means, C, CInv and Samples.
//
// The core never includes the host's headers. It sees host arrays only through HostView:
// the class, shape and double values of an array, a field of a struct's first element and
// an entry of a cell. The Octave gateway implements HostView over mxArrays; the tests
// implement it over plain C++ values.
#pragma once

#include <cstdint>

#include "common/problem.h"
#include "common/validate.h"

namespace quorvane {

using ArrayHandle = const void*;  // an array owned by the host; nullptr stands for "none"

class HostView {
 public:
  virtual ~HostView() = default;
  // For a struct, `entries` is its number of elements; for a cell, its number of entries.
  virtual ArrayInfo Describe(ArrayHandle array) const = 0;
  // Field `name` of element 0 of a struct; nullptr if it has no such field or no element.
  virtual ArrayHandle Field(ArrayHandle structure, const char* name) const = 0;
  // Entry `index` (0-based, linear) of a cell array with more than `index` entries.
  virtual ArrayHandle Cell(ArrayHandle cell, std::int64_t index) const = 0;
};

// Reads X and the model record and checks them with ValidateProblem. Before the weights
// are looked at, the record itself is checked: a struct with at least one element
// ("quorvane:model") that has all five fields ("quorvane:missingField"), even when there
// are no samples. D is the number of rows of Samples, of any class.
Problem ReadModelRecord(const HostView& host, ArrayHandle X, ArrayHandle model);

}  // namespace quorvane
