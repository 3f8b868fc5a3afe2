#include "eval/model.h"

#include <limits>
#include <string>

#include "special/error.h"

namespace quorvane {
namespace {

constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void Fail(const char* what, const std::string& message) {
  throw Error(message, std::string("quorvane:") + what);
}

bool IsRealFullDouble(const ArrayInfo& info) {
  return info.cls == ArrayClass::Double && !info.complex && !info.sparse;
}

ArrayInfo RealDouble(const HostView& host, ArrayHandle array, const std::string& name) {
  const ArrayInfo info = host.Describe(array);
  if (!IsRealFullDouble(info)) Fail("fieldClass", name + " must be a real, full double array");
  return info;
}

ArrayHandle RequireField(const HostView& host, ArrayHandle model, const char* name) {
  ArrayHandle field = host.Field(model, name);
  if (field == nullptr) Fail("missingField", std::string("model has no field '") + name + "'");
  return field;
}

std::int32_t Dimension(std::int64_t value, const std::string& what) {
  if (value > Int32Max) Fail("size", what + " exceeds the largest 32-bit dimension");
  return static_cast<std::int32_t>(value);
}

// Entry g of a cell field, checked to be a double array of at least `needed` elements.
const double* CellEntry(const HostView& host, ArrayHandle cell, const char* field,
                        std::int64_t g, std::int64_t needed, const char* what,
                        const std::string& needs) {
  const std::string name = std::string("model.") + field + "{" + std::to_string(g + 1) + "}";
  const ArrayInfo info = RealDouble(host, host.Cell(cell, g), name);
  if (info.elements < needed) {
    Fail(what, name + " has " + std::to_string(info.elements) + " elements but the dimension needs " +
                   needs);
  }
  return info.data;
}

}  // namespace

Problem ReadProblem(const HostView& host, ArrayHandle X, ArrayHandle model) {
  Problem problem;
  const ArrayInfo x = host.Describe(X);
  if (!IsRealFullDouble(x)) {
    Fail("X", "X must be a real, full double matrix (D x N, one sample per column)");
  }
  problem.X = x.data;
  problem.x_rows = Dimension(x.rows, "the number of rows of X");
  problem.N = Dimension(x.cols, "the number of columns of X");

  const ArrayInfo m = host.Describe(model);
  if (m.cls != ArrayClass::Struct || m.elements < 1) {
    Fail("model", "model must be a struct with the fields Pi, Means, C, CInv and Samples");
  }
  ArrayHandle means = RequireField(host, model, "Means");
  ArrayHandle covs = RequireField(host, model, "C");
  ArrayHandle invs = RequireField(host, model, "CInv");
  ArrayHandle pi = RequireField(host, model, "Pi");
  ArrayHandle samples = RequireField(host, model, "Samples");

  Model& mod = problem.model;
  const ArrayInfo p = RealDouble(host, pi, "model.Pi");
  mod.c = Dimension(p.rows, "the number of rows of model.Pi");
  mod.s = Dimension(p.cols, "the number of columns of model.Pi");
  if (static_cast<std::int64_t>(mod.c) * mod.s > Int32Max) {
    Fail("size", "model.Pi has more units (rows x columns) than fit a 32-bit count");
  }
  mod.pi = p.data;
  if (problem.N == 0) return problem;  // no sample is evaluated, so nothing else is read

  mod.D = Dimension(host.Describe(samples).rows, "the number of rows of model.Samples");
  // The eigen-solver's workspace of 2D^2 + 6D + 1 entries is counted in 32 bits.
  const std::int64_t D = mod.D;
  if (2 * D * D + 6 * D + 1 > Int32Max) {
    Fail("size", "the dimension D = " + std::to_string(D) + " is too large for the eigen-solver");
  }
  if (mod.s == 0) return problem;  // no group: no sample value and no cell is read

  if (problem.x_rows < mod.D) {
    Fail("sampleSize", "X has " + std::to_string(problem.x_rows) +
                           " rows but model.Samples gives the dimension D = " + std::to_string(D));
  }
  for (auto [handle, field] : {std::pair{means, "Means"}, {covs, "C"}, {invs, "CInv"}}) {
    const ArrayInfo info = host.Describe(handle);
    if (info.cls != ArrayClass::Cell) {
      Fail("fieldClass", std::string("model.") + field + " must be a cell array with one entry per group");
    }
    if (info.elements < mod.s) {
      Fail("cellCount", std::string("model.") + field + " has " + std::to_string(info.elements) +
                            " entries but model.Pi has " + std::to_string(mod.s) + " groups (columns)");
    }
  }
  const std::string d = std::to_string(D);
  const std::string vector_needs = d + " (D = " + d + ")";
  const std::string matrix_needs = "a " + d + " x " + d + " matrix (D = " + d + ")";
  mod.groups.resize(static_cast<std::size_t>(mod.s));
  for (std::int64_t g = 0; g < mod.s; ++g) {
    Group& group = mod.groups[static_cast<std::size_t>(g)];
    group.mean = CellEntry(host, means, "Means", g, D, "meanSize", vector_needs);
    group.cov = CellEntry(host, covs, "C", g, D * D, "covSize", matrix_needs);
    group.inv_cov = CellEntry(host, invs, "CInv", g, D * D, "covSize", matrix_needs);
  }
  return problem;
}

}  // namespace quorvane
