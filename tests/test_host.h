// A plain C++ stand-in for the host's arrays, so the core can be tested without Octave.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eval/model.h"

namespace quorvane::testing {

// One host array: a double matrix, a cell array or a 1 x 1 struct (or "other", a class the
// module does not take, such as int32). Copyable, so tests can build and tweak models.
struct TestArray {
  ArrayClass cls = ArrayClass::Double;
  bool complex = false;
  bool sparse = false;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<double> values;                 // Double: rows * cols, column-major
  std::vector<TestArray> cells;               // Cell: rows * cols entries
  std::map<std::string, TestArray> fields;    // Struct: the fields of element 0
  bool empty_struct = false;                  // Struct with no element

  static TestArray Matrix(std::int64_t r, std::int64_t c, std::vector<double> v) {
    TestArray a;
    a.rows = r;
    a.cols = c;
    a.values = std::move(v);
    return a;
  }
  static TestArray Column(std::vector<double> v) {
    const auto n = static_cast<std::int64_t>(v.size());
    return Matrix(n, 1, std::move(v));
  }
  static TestArray Cells(std::vector<TestArray> entries) {
    TestArray a;
    a.cls = ArrayClass::Cell;
    a.rows = 1;
    a.cols = static_cast<std::int64_t>(entries.size());
    a.cells = std::move(entries);
    return a;
  }
  static TestArray Struct() {
    TestArray a;
    a.cls = ArrayClass::Struct;
    a.rows = a.cols = 1;
    return a;
  }
};

class TestView final : public HostView {
 public:
  ArrayInfo Describe(ArrayHandle handle) const override {
    ArrayInfo info;
    const auto* a = static_cast<const TestArray*>(handle);
    if (a == nullptr) return info;
    info.cls = a->cls;
    info.complex = a->complex;
    info.sparse = a->sparse;
    info.rows = a->rows;
    info.cols = a->cols;
    info.elements = a->cls == ArrayClass::Struct ? (a->empty_struct ? 0 : 1) : a->rows * a->cols;
    if (a->cls == ArrayClass::Double && !a->complex && !a->sparse) info.data = a->values.data();
    return info;
  }
  ArrayHandle Field(ArrayHandle structure, const char* name) const override {
    const auto* a = static_cast<const TestArray*>(structure);
    if (a->cls != ArrayClass::Struct || a->empty_struct) return nullptr;
    auto it = a->fields.find(name);
    return it == a->fields.end() ? nullptr : &it->second;
  }
  ArrayHandle Cell(ArrayHandle cell, std::int64_t index) const override {
    const auto* a = static_cast<const TestArray*>(cell);
    if (a->cls != ArrayClass::Cell || index < 0 || index >= static_cast<std::int64_t>(a->cells.size())) {
      return nullptr;
    }
    return &a->cells[static_cast<std::size_t>(index)];
  }
};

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

// The five results of one call, sized from the problem.
struct Outputs {
  double nll = 0.0;
  std::vector<double> ll, unit_post, group_post, maha;

  explicit Outputs(const Problem& p) {
    const auto N = static_cast<std::size_t>(p.N);
    const auto K = static_cast<std::size_t>(p.model.c) * static_cast<std::size_t>(p.model.s);
    const auto s = static_cast<std::size_t>(p.model.s);
    ll.assign(N, -12345.0);
    unit_post.assign(K * N, -12345.0);
    group_post.assign(s * N, -12345.0);
    maha.assign(s * N, -12345.0);
  }
  Results Slots() { return {&nll, ll.data(), unit_post.data(), group_post.data(), maha.data()}; }
};

}  // namespace quorvane::testing
