#include "common/validate.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "common/error.h"

namespace quorvane {
namespace {

constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();

// The largest D whose eigen-solver workspace of 2D^2 + 6D + 1 entries is counted in 32
// bits. D is compared with it, not the workspace computed: near D = 2^31 that product
// overflows even 64 bits.
constexpr std::int64_t MaxEigenDimension = 32766;
static_assert(2 * MaxEigenDimension * MaxEigenDimension + 6 * MaxEigenDimension + 1 <= Int32Max &&
              2 * (MaxEigenDimension + 1) * (MaxEigenDimension + 1) + 6 * (MaxEigenDimension + 1) + 1 > Int32Max);

[[noreturn]] void Fail(const char* what, const std::string& message) {
  throw Error(message, std::string("quorvane:") + what);
}

bool IsRealFullDouble(const ArrayInfo& info) {
  return info.cls == ArrayClass::Double && !info.complex && !info.sparse;
}

std::string Str(std::int64_t n) { return std::to_string(n); }

std::string Shape(const ArrayInfo& info) {
  if (!info.shape.empty()) return info.shape;
  std::string text = Str(info.rows) + " x " + Str(info.cols);
  if (info.pages != 1) text += " x " + Str(info.pages);
  return text;
}

std::int32_t Dimension(std::int64_t value, const std::string& what) {
  if (value > Int32Max) Fail("size", what + " exceeds the largest 32-bit dimension");
  return static_cast<std::int32_t>(value);
}

class Checker {
 public:
  explicit Checker(const ProblemSource& source) : source_(source), names_(source.Names()) {}

  Problem Run() {
    Problem problem;
    const ArrayInfo x = source_.Samples();
    if (!IsRealFullDouble(x)) {
      Fail("X", NotReal(names_.x, x, names_.x + " must be a real, full double matrix (" + names_.x_layout + ")"));
    }
    const std::int32_t x_rows = Dimension(x.rows, "the number of " + names_.x_feature_axis + " of " + names_.x);
    problem.N = Dimension(x.cols, "the number of " + names_.x_sample_axis + " of " + names_.x);
    if (x.pages != 1) {
      Fail("sampleSize", names_.x + " must be a matrix (" + names_.x_layout + "), not an array of " +
                             Shape(x));
    }
    problem.X = x.data;

    Model& model = problem.model;
    const ArrayInfo pi = source_.Weights();
    if (!IsRealFullDouble(pi)) {
      Fail("fieldClass", NotReal(names_.weights, pi, names_.weights + " must be a real, full double array"));
    }
    model.c = Dimension(pi.rows, "the number of rows of " + names_.weights);
    model.s = Dimension(pi.cols, "the number of columns of " + names_.weights);
    if (pi.pages != 1) {
      Fail("piSize", names_.weights + " must be a c x s matrix (units x groups), not an array of " + Shape(pi));
    }
    if (static_cast<std::int64_t>(model.c) * model.s > Int32Max) {
      Fail("size", names_.weights + " has more units (rows x columns) than fit a 32-bit count");
    }
    model.pi = pi.data;
    if (problem.N == 0) return problem;  // no sample is evaluated, so nothing else is read

    model.D = Dimension(source_.Dimension(), names_.dimension_origin);
    D_ = model.D;
    if (D_ > MaxEigenDimension) {
      if (!names_.explain_dimension) Fail("size", "the dimension D = " + Str(D_) + " is too large for the eigen-solver");
      Fail("size", "the dimension D = " + Str(D_) + " (" + names_.dimension_origin +
                       ") is too large for the eigen-solver, which takes D up to " + Str(MaxEigenDimension));
    }
    if (x_rows != D_) {
      Fail("sampleSize", names_.x + " has " + Str(x_rows) + " " + names_.x_feature_axis + " but D = " + Str(D_) +
                             " (" + names_.dimension_origin + ")");
    }
    if (model.s == 0) return problem;  // no group: no container is read

    for (const GroupPart part : {GroupPart::Mean, GroupPart::Covariance, GroupPart::Inverse}) {
      const ArrayInfo info = source_.Container(part);
      const std::string& name = names_.parts[static_cast<int>(part)];
      if (info.cls != ArrayClass::Cell) {
        Fail("fieldClass", name + " must be " + names_.container + (info.given.empty() ? "" : ", not " + info.given));
      }
      if (info.entries < model.s) {
        Fail("cellCount", name + " has " + Str(info.entries) + " entries but " + names_.weights + " has " +
                              Str(model.s) + " groups (columns)");
      }
    }
    model.groups.resize(static_cast<std::size_t>(model.s));
    for (std::int64_t g = 0; g < model.s; ++g) {
      Group& group = model.groups[static_cast<std::size_t>(g)];
      group.mean = Mean(g);
      group.cov = Square(GroupPart::Covariance, g);
      group.inv_cov = Square(GroupPart::Inverse, g);
    }
    return problem;
  }

 private:
  // The refusal of an array that is not real and double: the host's description of what
  // it was given when it has one, else the fixed text.
  std::string NotReal(const std::string& name, const ArrayInfo& info, const std::string& fixed) const {
    if (info.given.empty()) return fixed;
    return name + " must hold " + names_.real_values + ", not " + info.given;
  }

  std::string EntryName(GroupPart part, std::int64_t g) const {
    return names_.parts[static_cast<int>(part)] + names_.entry_open + Str(g + names_.entry_base) +
           names_.entry_close;
  }

  ArrayInfo RealDoubleEntry(GroupPart part, std::int64_t g) const {
    const ArrayInfo info = source_.Entry(part, g);
    if (!IsRealFullDouble(info)) {
      const std::string name = EntryName(part, g);
      Fail("fieldClass", NotReal(name, info, name + " must be a real, full double array"));
    }
    return info;
  }

  // D values, as a column or a row; when D = 0 also as 0 x 0, Octave's [] and the shape
  // that reading no values gives (a 0 x 5 or 5 x 0 array is a matrix, refused as for any D).
  const double* Mean(std::int64_t g) const {
    const ArrayInfo info = RealDoubleEntry(GroupPart::Mean, g);
    const bool column = info.rows == D_ && info.cols == 1;
    const bool row = info.rows == 1 && info.cols == D_;
    const bool empty = D_ == 0 && info.rows == 0 && info.cols == 0;
    if (info.pages != 1 || !(column || row || empty)) {
      const std::string d = Str(D_);
      Fail("meanSize", EntryName(GroupPart::Mean, g) + " must hold the D = " + d + " values of a mean (a " + d +
                           " x 1 or 1 x " + d + " array; D is " + names_.dimension_origin + "), not " +
                           Shape(info));
    }
    return info.data;
  }

  // A D x D matrix.
  const double* Square(GroupPart part, std::int64_t g) const {
    const ArrayInfo info = RealDoubleEntry(part, g);
    if (info.pages != 1 || info.rows != D_ || info.cols != D_) {
      const std::string d = Str(D_);
      Fail("covSize", EntryName(part, g) + " must be a " + d + " x " + d + " matrix (D is " +
                          names_.dimension_origin + "), not " + Shape(info));
    }
    return info.data;
  }

  const ProblemSource& source_;
  const ArgumentNames& names_;
  std::int64_t D_ = 0;
};

}  // namespace

Problem ValidateProblem(const ProblemSource& source) {
  try {
    return Checker(source).Run();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error("out of memory while reading the model", "quorvane:memory");
  } catch (const std::length_error&) {
    throw Error("out of memory while reading the model", "quorvane:memory");
  }
}

}  // namespace quorvane
