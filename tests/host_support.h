// A host made of plain C++ values, shared by the host-free tests, the differential test
// and the fuzzer (so it needs no GoogleTest): the host arrays (TestArray) and the view the
// core reads them through (TestView), the results of one call (Outputs), the one rule for
// "the same double" (BitsAgree), and the comparison of two scorings of a call (Outcome,
// Disagreement).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/model_record.h"
#include "common/problem.h"

namespace quorvane::testkit {

inline constexpr double Inf = std::numeric_limits<double>::infinity();
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline std::uint64_t Bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double FromBits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

inline std::string Show(double x) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// The one rule for "the same double": equal bits (so +0 and -0 differ), except that every
// NaN matches every NaN, as no result promises a NaN payload.
inline bool BitsAgree(double a, double b) { return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b); }

// a * b, or the largest int64 when that overflows (host shapes can claim any size).
inline std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  std::int64_t p;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::int64_t>::max() : p;
}

// The values of a double array, in an allocation of exactly their number so that
// AddressSanitizer reports any access past them; or no allocation at all (a null data
// pointer). Copies are deep.
class Values {
 public:
  Values() = default;
  // No allocation for an empty vector.
  Values(const std::vector<double>& v) : Values(v.empty() ? Values() : Allocated(v.size())) {  // NOLINT: implicit
    std::copy(v.begin(), v.end(), data_.get());
  }
  // n values (n may be 0: a zero-length allocation, not a null pointer), uninitialised.
  static Values Allocated(std::size_t n) {
    Values v;
    v.data_.reset(new double[n]);
    v.size_ = n;
    return v;
  }
  Values(const Values& other) : Values(other.data_ ? Allocated(other.size_) : Values()) {
    std::copy(other.data(), other.data() + size_, data_.get());
  }
  Values& operator=(const Values& other) {
    Values copy(other);
    std::swap(data_, copy.data_);
    std::swap(size_, copy.size_);
    return *this;
  }
  Values(Values&&) noexcept = default;
  Values& operator=(Values&&) noexcept = default;

  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<double[]> data_;
  std::size_t size_ = 0;
};

// One host array: a double array, a cell array, a struct (its first element's fields) or
// "other", a class the module does not take (such as int32). Copyable, so tests can build
// and tweak models.
struct TestArray {
  ArrayClass cls = ArrayClass::Double;
  bool complex = false;
  bool sparse = false;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t pages = 1;                   // product of the dimensions after the second
  Values values;                            // real double: rows * cols * pages, column-major
  std::vector<TestArray> cells;             // cell: its first entries (see entries)
  std::map<std::string, TestArray> fields;  // struct: the fields of element 0
  // The count the host reports when it is not the natural one (a struct's 1 element, a
  // cell's materialised entries, a double array's elements): 0 for a struct without
  // element, 2 for a struct array of two, or more entries than a cell materialises (those
  // beyond read as an array of class Other).
  std::optional<std::int64_t> entries;
  mutable bool described = false;  // set when the core asks for its description

  std::int64_t Elements() const { return SaturatingProduct(SaturatingProduct(rows, cols), pages); }
  std::int64_t Entries() const {
    if (entries) return *entries;
    if (cls == ArrayClass::Struct) return 1;
    if (cls == ArrayClass::Cell) return static_cast<std::int64_t>(cells.size());
    return Elements();
  }
  bool RealDouble() const { return cls == ArrayClass::Double && !complex && !sparse; }

  static TestArray Matrix(std::int64_t r, std::int64_t c, const std::vector<double>& v) {
    TestArray a;
    a.rows = r;
    a.cols = c;
    a.values = v;
    return a;
  }
  static TestArray Column(const std::vector<double>& v) { return Matrix(static_cast<std::int64_t>(v.size()), 1, v); }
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

// The core asked the host view for something its contract rules out.
class HostViewMisuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The view of one call's arrays, X and the model. It checks that the core keeps to
// HostView's contract, and throws HostViewMisuse when it does not: only handles of this
// call, Field only of a struct with an element, Cell only of a cell and below its entry
// count.
class TestView final : public HostView {
 public:
  TestView(const TestArray& X, const TestArray& model) {
    Own(X);
    Own(model);
    owned_.insert(&Unmaterialised());
  }

  ArrayInfo Describe(ArrayHandle handle) const override {
    ArrayInfo info;
    if (handle == nullptr) return info;
    const TestArray* a = Checked(handle, "Describe");
    a->described = true;
    info.cls = a->cls;
    info.complex = a->complex;
    info.sparse = a->sparse;
    info.rows = a->rows;
    info.cols = a->cols;
    info.pages = a->pages;
    info.entries = a->Entries();
    if (a->RealDouble()) info.data = a->values.data();
    return info;
  }
  ArrayHandle Field(ArrayHandle structure, const char* name) const override {
    const TestArray* a = Checked(structure, "Field");
    if (a->cls != ArrayClass::Struct || a->Entries() < 1) {
      throw HostViewMisuse("Field asked of a non-struct or an empty struct");
    }
    const auto it = a->fields.find(name);
    return it == a->fields.end() ? nullptr : &it->second;
  }
  ArrayHandle Cell(ArrayHandle cell, std::int64_t index) const override {
    const TestArray* a = Checked(cell, "Cell");
    if (a->cls != ArrayClass::Cell) throw HostViewMisuse("Cell asked of a non-cell");
    if (index < 0 || index >= a->Entries()) {
      throw HostViewMisuse("Cell index " + std::to_string(index) + " out of range");
    }
    if (index >= static_cast<std::int64_t>(a->cells.size())) return &Unmaterialised();
    return &a->cells[static_cast<std::size_t>(index)];
  }

 private:
  // What a cell entry beyond the materialised ones reads as: refused wherever it is read.
  static const TestArray& Unmaterialised() {
    static const TestArray other = [] {
      TestArray a;
      a.cls = ArrayClass::Other;
      return a;
    }();
    return other;
  }
  void Own(const TestArray& a) {
    owned_.insert(&a);
    for (const TestArray& entry : a.cells) Own(entry);
    for (const auto& field : a.fields) Own(field.second);
  }
  const TestArray* Checked(ArrayHandle handle, const char* what) const {
    if (owned_.count(handle) == 0) throw HostViewMisuse(std::string(what) + " given a handle the host never made");
    return static_cast<const TestArray*>(handle);
  }

  std::unordered_set<ArrayHandle> owned_;
};

// Reads X and the model record through a TestView.
inline Problem Read(const TestArray& X, const TestArray& model) {
  const TestView view(X, model);
  return ReadModelRecord(view, &X, &model);
}

// The value every result slot holds until the scorer writes it: a NaN whose payload no
// arithmetic produces (a signalling NaN comes out of an operation quiet).
inline constexpr std::uint64_t UnwrittenBits = 0x7ff4dead0badf00dULL;
inline bool Unwritten(double x) { return Bits(x) == UnwrittenBits; }

// Which of the optional results a call asks for.
struct Wanted {
  bool unit_post = true, group_post = true, maha = true;
};

// The five results of one call, sized from the problem, each in an allocation of exactly
// its size (a result not wanted has none and a null slot), every value Unwritten.
struct Outputs {
  double nll;
  std::vector<double> ll, unit_post, group_post, maha;

  static constexpr int Count = 5;
  static constexpr const char* Names[Count] = {"nll", "ll", "unit_post", "group_post", "maha"};

  explicit Outputs(const Problem& p, const Wanted& wanted = {}) : nll(FromBits(UnwrittenBits)) {
    const auto N = static_cast<std::size_t>(p.N);
    const auto s = static_cast<std::size_t>(p.model.s);
    const std::size_t K = static_cast<std::size_t>(p.model.c) * s;
    const double unwritten = FromBits(UnwrittenBits);
    ll.assign(N, unwritten);
    if (wanted.unit_post) unit_post.assign(K * N, unwritten);
    if (wanted.group_post) group_post.assign(s * N, unwritten);
    if (wanted.maha) maha.assign(s * N, unwritten);
    wanted_ = wanted;
  }
  Results Slots() {
    return {&nll, ll.data(), wanted_.unit_post ? unit_post.data() : nullptr,
            wanted_.group_post ? group_post.data() : nullptr, wanted_.maha ? maha.data() : nullptr};
  }
  // Result r (in the order of Names) as its values and their count; nothing when not wanted.
  std::pair<const double*, std::size_t> Result(int r) const {
    const std::vector<double>* const vectors[Count] = {nullptr, &ll, &unit_post, &group_post, &maha};
    if (r == 0) return {&nll, 1};
    return {vectors[r]->data(), vectors[r]->size()};
  }
  // The first value left Unwritten, as "name[index]", or nothing.
  std::optional<std::string> FirstUnwritten() const {
    for (int r = 0; r < Count; ++r) {
      const auto [values, n] = Result(r);
      for (std::size_t i = 0; i < n; ++i) {
        if (Unwritten(values[i])) return std::string(Names[r]) + "[" + std::to_string(i) + "]";
      }
    }
    return std::nullopt;
  }

 private:
  Wanted wanted_;
};

// The first value in which two sets of results differ, compared where both hold a result:
// other bits (BitsAgree), or written in one and Unwritten in the other. Nothing when they
// agree.
inline std::optional<std::string> FirstDifference(const Outputs& a, const Outputs& b) {
  for (int r = 0; r < Outputs::Count; ++r) {
    const auto [x, nx] = a.Result(r);
    const auto [y, ny] = b.Result(r);
    if (nx == 0 || ny == 0) continue;
    if (nx != ny) {
      return std::string(Outputs::Names[r]) + ": " + std::to_string(nx) + " values against " + std::to_string(ny);
    }
    for (std::size_t i = 0; i < nx; ++i) {
      const bool same = Unwritten(x[i]) || Unwritten(y[i]) ? Bits(x[i]) == Bits(y[i]) : BitsAgree(x[i], y[i]);
      if (!same) {
        return std::string(Outputs::Names[r]) + "[" + std::to_string(i) + "]: " + Show(x[i]) + " against " + Show(y[i]);
      }
    }
  }
  return std::nullopt;
}

// One scoring of a call: the error it raised, or its results.
struct Outcome {
  std::optional<Error> error;
  std::optional<Outputs> out;
};

// Scores with score(results), the results allocated first; catches quorvane::Error only.
template <typename ScoreFn>
Outcome Capture(const Problem& p, ScoreFn&& score, const Wanted& wanted = {}) {
  Outcome o;
  o.out.emplace(p, wanted);
  try {
    score(o.out->Slots());
  } catch (const Error& e) {
    o.error = e;
    o.out.reset();
  }
  return o;
}

// How two scorings of one call disagree, or nothing: they must raise the same error
// (message, identifier and printed diagnostic) or write the same results.
inline std::optional<std::string> Disagreement(const Outcome& a, const Outcome& b) {
  auto said = [](const Outcome& o) {
    return o.error ? "raised [" + o.error->id() + "] " + o.error->what() : std::string("succeeded");
  };
  if (a.error.has_value() != b.error.has_value()) return "one " + said(a) + ", the other " + said(b);
  if (a.error) {
    if (std::string(a.error->what()) != b.error->what() || a.error->id() != b.error->id()) {
      return said(a) + " against " + said(b);
    }
    if (a.error->diagnostic() != b.error->diagnostic()) return "the same error, other diagnostics";
    return std::nullopt;
  }
  return FirstDifference(*a.out, *b.out);
}

}  // namespace quorvane::testkit
