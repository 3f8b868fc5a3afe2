// The fitting functions of quorvane._core (fit/fit.h), for quorvane.EllipticalMixture.
//
// Arrays come in as the estimator has checked them: X (N, D) C-ordered float64, one sample
// per row, which is the core's D x N column-major matrix as it stands; weights (c, s);
// means (s, D); covariances and inverses (s, D, D). The fits run with the GIL released; a
// KeyboardInterrupt (or what `poll` raises) stops them, and `progress`, when given, is
// called with each step's record.
#include "fit_binding.h"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "interrupt.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quorvane {
namespace {

using Samples = py::array_t<double, py::array::c_style | py::array::forcecast>;

FitData DataOf(const Samples& X) {
  if (X.ndim() != 2) throw py::value_error("X must be 2-D");
  return {X.data(), static_cast<std::int32_t>(X.shape(0)), static_cast<std::int32_t>(X.shape(1))};
}

// (c, s) weights, (s, D) means, (s, D, D) covariances and inverses: column-major storage.
MixtureParameters ParametersOf(const py::array_t<double>& weights, const py::array_t<double>& means,
                               const py::array_t<double>& covs, const py::array_t<double>& invs) {
  MixtureParameters p;
  if (weights.ndim() != 2 || means.ndim() != 2 || covs.ndim() != 3 || invs.ndim() != 3) {
    throw py::value_error("the parameters must be (c, s), (s, D), (s, D, D) and (s, D, D) arrays");
  }
  p.c = static_cast<std::int32_t>(weights.shape(0));
  p.s = static_cast<std::int32_t>(weights.shape(1));
  p.D = static_cast<std::int32_t>(means.shape(1));
  const auto w = weights.unchecked<2>();
  for (py::ssize_t g = 0; g < p.s; ++g) {
    for (py::ssize_t u = 0; u < p.c; ++u) p.pi.push_back(w(u, g));
  }
  const auto m = means.unchecked<2>();
  const auto c = covs.unchecked<3>();
  const auto v = invs.unchecked<3>();
  for (py::ssize_t g = 0; g < p.s; ++g) {
    for (py::ssize_t j = 0; j < p.D; ++j) p.means.push_back(m(g, j));
    for (py::ssize_t j = 0; j < p.D; ++j) {
      for (py::ssize_t i = 0; i < p.D; ++i) {
        p.covs.push_back(c(g, i, j));
        p.invs.push_back(v(g, i, j));
      }
    }
  }
  return p;
}

py::tuple ArraysOf(const MixtureParameters& p) {
  py::array_t<double> weights({p.c, p.s}), means({p.s, p.D}), covs({p.s, p.D, p.D}), invs({p.s, p.D, p.D});
  auto w = weights.mutable_unchecked<2>();
  auto m = means.mutable_unchecked<2>();
  auto c = covs.mutable_unchecked<3>();
  auto v = invs.mutable_unchecked<3>();
  const std::size_t D = static_cast<std::size_t>(p.D);
  for (py::ssize_t g = 0; g < p.s; ++g) {
    for (py::ssize_t u = 0; u < p.c; ++u) w(u, g) = p.pi[static_cast<std::size_t>(u + g * p.c)];
    for (py::ssize_t j = 0; j < p.D; ++j) m(g, j) = p.means[static_cast<std::size_t>(g) * D + static_cast<std::size_t>(j)];
    for (py::ssize_t j = 0; j < p.D; ++j) {
      for (py::ssize_t i = 0; i < p.D; ++i) {
        const std::size_t k = static_cast<std::size_t>(g) * D * D + static_cast<std::size_t>(j) * D + static_cast<std::size_t>(i);
        c(g, i, j) = p.covs[k];
        v(g, i, j) = p.invs[k];
      }
    }
  }
  return py::make_tuple(weights, means, covs, invs);
}

py::dict RecordOf(const StepRecord& r) {
  return py::dict("log_likelihood"_a = r.log_likelihood, "weights_only"_a = r.weights_only,
                  "undefined"_a = r.undefined, "notes"_a = r.notes);
}

FitOptions OptionsOf(const std::vector<std::int32_t>& units, int max_iter, double tol, double reg, unsigned fixed,
                     int threads) {
  FitOptions o;
  o.units = units;
  o.max_iter = max_iter;
  o.tol = tol;
  o.reg = reg;
  o.fixed = fixed;
  o.threads = threads;
  return o;
}

py::tuple FitFromArrays(const Samples& X, const py::array_t<double>& weights, const py::array_t<double>& means,
                        const py::array_t<double>& covs, const py::array_t<double>& invs,
                        const std::vector<std::int32_t>& units, int max_iter, double tol, double reg, unsigned fixed,
                        int threads, py::object progress, py::object poll) {
  const FitData data = DataOf(X);
  MixtureParameters model = ParametersOf(weights, means, covs, invs);
  const FitOptions options = OptionsOf(units, max_iter, tol, reg, fixed, threads);
  PythonInterrupt interrupt(std::move(poll));
  FitProgress report_step;
  if (!progress.is_none()) {
    report_step = [&progress](const FitReport& r) {
      py::gil_scoped_acquire gil;
      progress(r.steps.size() - 1, RecordOf(r.steps.back()));
    };
  }
  FitReport report;
  try {
    py::gil_scoped_release release;
    report = FitFrom(data, model, options, &interrupt, report_step);
  } catch (const HostInterrupt& e) {
    std::rethrow_exception(e.host);
  }
  py::list steps;
  for (const StepRecord& r : report.steps) steps.append(RecordOf(r));
  const py::dict summary("log_likelihood"_a = report.log_likelihood, "steps"_a = steps,
                         "iterations"_a = report.iterations, "converged"_a = report.converged,
                         "message"_a = report.message);
  return py::make_tuple(ArraysOf(model), summary);
}

py::tuple StartArrays(const Samples& X, std::int32_t s, const std::vector<std::int32_t>& labels,
                      const std::vector<std::int32_t>& units, double reg, int threads, py::object poll) {
  const FitData data = DataOf(X);
  const FitOptions options = OptionsOf(units, 0, 0, reg, 0, threads);
  PythonInterrupt interrupt(std::move(poll));
  MixtureParameters start;
  try {
    py::gil_scoped_release release;
    start = StartFromLabels(data, s, labels, options, &interrupt);
  } catch (const HostInterrupt& e) {
    std::rethrow_exception(e.host);
  }
  return ArraysOf(start);
}

std::vector<std::int32_t> KMeansLabels(const Samples& X, std::int32_t s, std::uint64_t seed, int threads,
                                       py::object poll) {
  const FitData data = DataOf(X);
  PythonInterrupt interrupt(std::move(poll));
  try {
    py::gil_scoped_release release;
    return KMeansPlusPlusLabels(data, s, seed, threads, &interrupt);
  } catch (const HostInterrupt& e) {
    std::rethrow_exception(e.host);
  }
}

}  // namespace

void RegisterFit(py::module_& m) {
  m.attr("FIT_BLOCK_SIZE") = FitBlockSize;
  m.attr("FIX_WEIGHTS") = static_cast<unsigned>(FixWeights);
  m.attr("FIX_MEANS") = static_cast<unsigned>(FixMeans);
  m.attr("FIX_COVARIANCES") = static_cast<unsigned>(FixCovariances);
  // fit_from(X, weights, means, covariances, inverses, units, max_iter, tol, reg, fixed,
  //          threads, progress, poll) -> ((weights, means, covariances, inverses), report)
  m.def("fit_from", &FitFromArrays, "X"_a, "weights"_a, "means"_a, "covariances"_a, "inverse_covariances"_a,
        "units"_a, "max_iter"_a, "tol"_a, "reg"_a, "fixed"_a, "threads"_a, "progress"_a = py::none(),
        "poll"_a = py::none());
  // start_from_labels(X, s, labels (0-based), units, reg, threads, poll) -> parameters
  m.def("start_from_labels", &StartArrays, "X"_a, "s"_a, "labels"_a, "units"_a, "reg"_a, "threads"_a,
        "poll"_a = py::none());
  // kmeans_labels(X, s, seed, threads, poll) -> labels (0-based)
  m.def("kmeans_labels", &KMeansLabels, "X"_a, "s"_a, "seed"_a, "threads"_a, "poll"_a = py::none());
  m.def("free_parameters", [](std::int32_t s, std::int32_t D, const std::vector<std::int32_t>& units, unsigned fixed) {
    return FreeParameters(s, D, OptionsOf(units, 0, 0, 0, fixed, 0));
  });
}

}  // namespace quorvane
