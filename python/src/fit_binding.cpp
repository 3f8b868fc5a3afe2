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
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fit/block_sums.h"
#include "fit/block_tree.h"
#include "fit/fit.h"
#include "interrupt.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quorvane {
namespace {

using Samples = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Rows = py::array_t<double, py::array::c_style>;

// Samples (N, D), one per row: the core's D x N column-major samples as they stand. `name`
// names the array when it is not 2-D.
SampleRun RunOf(const Samples& X, const char* name) {
  if (X.ndim() != 2) throw py::value_error(std::string(name) + " must be 2-D");
  return {X.data(), static_cast<std::int32_t>(X.shape(0)), static_cast<std::int32_t>(X.shape(1))};
}

// An array's shape as Python writes it: "(2, 3)".
std::string ShapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) text += (k > 0 ? ", " : "") + std::to_string(a.shape(k));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// Refuses, with a ValueError naming it, an array that is not `rows` x D (any number of rows
// when rows < 0).
void CheckRows(const py::array& a, const char* name, py::ssize_t rows, std::int32_t D) {
  if (a.ndim() == 2 && (rows < 0 || a.shape(0) == rows) && a.shape(1) == D) return;
  throw py::value_error(std::string(name) + " must have shape (" + (rows < 0 ? "k" : std::to_string(rows)) + ", " +
                        std::to_string(D) + "), not " + ShapeText(a));
}

// (rows, D) values as the core's D x rows column-major ones (the same memory), checked.
std::vector<double> RowsOf(const Rows& a, const char* name, py::ssize_t rows, std::int32_t D) {
  CheckRows(a, name, rows, D);
  return std::vector<double>(a.data(), a.data() + a.size());
}

// (c, s) weights, (s, D) means, (s, D, D) covariances and inverses: column-major storage.
MixtureParameters ParametersOf(const py::array_t<double>& weights, const py::array_t<double>& means,
                               const py::array_t<double>& covs, const py::array_t<double>& invs) {
  MixtureParameters p;
  if (weights.ndim() != 2 || means.ndim() != 2 || covs.ndim() != 3 || invs.ndim() != 3 ||
      means.shape(0) != weights.shape(1) || covs.shape(0) != weights.shape(1) || invs.shape(0) != weights.shape(1) ||
      covs.shape(1) != means.shape(1) || covs.shape(2) != means.shape(1) || invs.shape(1) != means.shape(1) ||
      invs.shape(2) != means.shape(1)) {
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

// A fit's result as Python sees it: (parameters, report as a dict).
py::tuple FitResult(const MixtureParameters& model, const FitReport& report) {
  py::list steps;
  for (const StepRecord& r : report.steps) steps.append(RecordOf(r));
  const py::dict summary("log_likelihood"_a = report.log_likelihood, "steps"_a = steps,
                         "iterations"_a = report.iterations, "converged"_a = report.converged,
                         "message"_a = report.message, "group_responsibility"_a = report.group_responsibility,
                         "collapsed"_a = Collapsed(report, model.D));
  return py::make_tuple(ArraysOf(model), summary);
}

py::tuple FitFromArrays(const Samples& X, const py::array_t<double>& weights, const py::array_t<double>& means,
                        const py::array_t<double>& covs, const py::array_t<double>& invs,
                        const std::vector<std::int32_t>& units, int max_iter, double tol, double reg, unsigned fixed,
                        int threads, py::object progress, py::object poll) {
  const FitData data = RunOf(X, "X");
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
  const FitReport report = WithoutGil([&] { return FitFrom(data, model, options, &interrupt, report_step); });
  return FitResult(model, report);
}

py::tuple StartArrays(const Samples& X, std::int32_t s, const std::vector<std::int32_t>& labels,
                      const std::vector<std::int32_t>& units, double reg, int threads, py::object poll) {
  const FitData data = RunOf(X, "X");
  const FitOptions options = OptionsOf(units, 0, 0, reg, 0, threads);
  PythonInterrupt interrupt(std::move(poll));
  return ArraysOf(WithoutGil([&] { return StartFromLabels(data, s, labels, options, &interrupt); }));
}

std::vector<std::int32_t> KMeansLabels(const Samples& X, std::int32_t s, std::uint64_t seed, int threads,
                                       py::object poll) {
  const FitData data = RunOf(X, "X");
  PythonInterrupt interrupt(std::move(poll));
  return WithoutGil([&] { return KMeansPlusPlusLabels(data, s, seed, threads, &interrupt); });
}

// ---- Samples spread over processes (quorvane.dask) ----------------------------------------
//
// The fit's control (FitFrom, StartFromGroups, KMeansPlusPlusCentres) runs here, on the
// caller's thread, with the GIL held while it asks `samples`, a Python object, for each
// pass's sums; the object computes them chunk by chunk (the chunk_* functions below, each
// on a run of whole blocks) wherever its scheduler runs tasks, and combines them with
// combine_nodes. Every sum is the block tree's, so the fit is the in-process fit's, bit for
// bit.

std::vector<double> VectorOf(const py::handle& v) { return py::cast<std::vector<double>>(v); }

py::array_t<double> ArrayOf(const std::vector<double>& v) { return py::array_t<double>(v.size(), v.data()); }

// (s, D) centres as the core's D x s column-major (the same memory).
py::array_t<double> CentresArray(const std::vector<double>& centres, std::int32_t count, std::int32_t D) {
  return py::array_t<double>({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(D)}, centres.data());
}

class PythonFitSamples final : public FitSamples {
 public:
  explicit PythonFitSamples(py::object samples)
      : samples_(std::move(samples)),
        N_(py::cast<std::int32_t>(samples_.attr("N"))),
        D_(py::cast<std::int32_t>(samples_.attr("D"))) {}
  std::int32_t N() const override { return N_; }
  std::int32_t D() const override { return D_; }
  std::vector<double> Sample(std::int32_t i) override { return VectorOf(samples_.attr("sample")(i)); }
  std::vector<double> EMStatistics(const MixtureParameters& model) override {
    return VectorOf(samples_.attr("em_statistics")(ArraysOf(model)));
  }
  std::vector<double> NearestBlockSums(const std::vector<double>& centres, std::int32_t count) override {
    return VectorOf(samples_.attr("nearest_block_sums")(CentresArray(centres, count, D_)));
  }
  std::vector<double> CandidateBlockSums(const std::vector<double>& centres, std::int32_t count) override {
    return VectorOf(samples_.attr("nearest_block_sums")(CentresArray(centres, count, D_)));  // it keeps nothing
  }
  std::vector<double> NearestDistances(const std::vector<double>& centres, std::int32_t count,
                                       std::int32_t block) override {
    return VectorOf(samples_.attr("nearest_distances")(CentresArray(centres, count, D_), block));
  }
  std::vector<double> LabelSums(std::int32_t s, const std::vector<double>* centres) override {
    return VectorOf(samples_.attr("label_sums")(s, centres ? py::object(CentresArray(*centres, s, D_)) : py::none()));
  }
  std::vector<double> LabelShifted(std::int32_t s, const std::vector<double>* centres,
                                   const std::vector<double>& means) override {
    return VectorOf(samples_.attr("label_shifted")(
        s, centres ? py::object(CentresArray(*centres, s, D_)) : py::none(), CentresArray(means, s + 1, D_)));
  }

 private:
  py::object samples_;
  std::int32_t N_, D_;
};

py::tuple FitFromSamples(py::object samples, const py::array_t<double>& weights, const py::array_t<double>& means,
                         const py::array_t<double>& covs, const py::array_t<double>& invs,
                         const std::vector<std::int32_t>& units, int max_iter, double tol, double reg, unsigned fixed,
                         py::object progress) {
  PythonFitSamples source(std::move(samples));
  MixtureParameters model = ParametersOf(weights, means, covs, invs);
  FitProgress report_step;
  if (!progress.is_none()) {
    report_step = [&progress](const FitReport& r) { progress(r.steps.size() - 1, RecordOf(r.steps.back())); };
  }
  const FitReport report = FitFrom(source, model, OptionsOf(units, max_iter, tol, reg, fixed, 1), report_step);
  return FitResult(model, report);
}

py::tuple StartFromSamples(py::object samples, std::int32_t s, py::object centres,
                           const std::vector<std::int32_t>& units, double reg) {
  PythonFitSamples source(std::move(samples));
  std::vector<double> c;
  if (!centres.is_none()) c = RowsOf(Rows(centres), "centres", s, source.D());
  return ArraysOf(StartFromGroups(source, s, centres.is_none() ? nullptr : &c, OptionsOf(units, 0, 0, reg, 0, 1)));
}

py::array_t<double> KMeansCentres(py::object samples, std::int32_t s, std::uint64_t seed) {
  PythonFitSamples source(std::move(samples));
  return CentresArray(KMeansPlusPlusCentres(source, s, seed), s, source.D());
}

// Runs block(b) for every block of a chunk (a run: (N, D) C-ordered float64, whose first
// row is sample first_block x FitBlockSize) on this thread, with the GIL released. Between
// blocks, at most every InterruptPollMilliseconds, Python's signal handlers and `poll`
// (the chunk's computation was interrupted or cancelled) are asked: what they raise stops
// the work there and is raised.
void ForEachChunkBlock(const SampleRun& run, py::object poll, const std::function<void(std::int32_t)>& block) {
  PythonInterrupt interrupt(std::move(poll));
  WithoutGil([&] {
    const std::exception_ptr failure =
        ForEachIndex(run.Blocks(), 1, [&](std::int64_t b) { block(static_cast<std::int32_t>(b)); }, &interrupt);
    if (failure) std::rethrow_exception(failure);
  });
}

// The chunk's blocks' vectors, as the nodes of the tree it holds whole: a list of
// (level, index, vector).
py::list NodesOf(const SampleRun& run, std::int64_t first_block, std::int64_t total_blocks, std::size_t width,
                 py::object poll, const std::function<void(std::int32_t, double*)>& block) {
  std::vector<double> blocks(width * static_cast<std::size_t>(run.Blocks()), 0.0);
  ForEachChunkBlock(run, std::move(poll),
                    [&](std::int32_t b) { block(b, blocks.data() + static_cast<std::size_t>(b) * width); });
  py::list out;
  for (const auto& [key, vector] : RunNodes(std::move(blocks), width, first_block, run.Blocks(), total_blocks)) {
    out.append(py::make_tuple(key.first, key.second, ArrayOf(vector)));
  }
  return out;
}

// The chunk's samples' groups: the nearest of `centres` (s, D) or, when it is None, the
// `given` labels, one per row of the chunk. c and g hold the values the result points to.
Labels LabelsOf(const SampleRun& run, std::int32_t s, const py::object& centres, const py::object& given,
                std::vector<double>& c, std::vector<std::int32_t>& g) {
  Labels labels;
  labels.s = s;
  if (!centres.is_none()) {
    c = RowsOf(Rows(centres), "centres", s, run.D);
    labels.centres = c.data();
  } else {
    g = py::cast<std::vector<std::int32_t>>(given);
    if (g.size() != static_cast<std::size_t>(run.N)) {
      throw py::value_error("labels must give one label per row of X: " + std::to_string(run.N) + " expected, " +
                            std::to_string(g.size()) + " given");
    }
    labels.given = g.data();
  }
  return labels;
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
  // The samples-object forms of fit_from, start_from_labels and kmeans_labels (quorvane.dask).
  m.def("fit_from_samples", &FitFromSamples, "samples"_a, "weights"_a, "means"_a, "covariances"_a,
        "inverse_covariances"_a, "units"_a, "max_iter"_a, "tol"_a, "reg"_a, "fixed"_a, "progress"_a = py::none());
  m.def("start_from_samples", &StartFromSamples, "samples"_a, "s"_a, "centres"_a, "units"_a, "reg"_a);
  m.def("kmeans_centres", &KMeansCentres, "samples"_a, "s"_a, "seed"_a);
  // The passes' work on one chunk (X (rows, D), its first block, the total number of
  // blocks), each with `poll`, called between blocks, whose exception stops the work.
  m.def("chunk_em", [](const Samples& X, std::int64_t first_block, std::int64_t total_blocks,
                       const py::array_t<double>& weights, const py::array_t<double>& means,
                       const py::array_t<double>& covs, const py::array_t<double>& invs, py::object poll) {
    const SampleRun run = RunOf(X, "a chunk");
    const MixtureParameters model = ParametersOf(weights, means, covs, invs);
    CheckRows(means, "means", model.s, run.D);  // the chunk's D
    std::unique_ptr<EMBlocks> blocks;
    {
      py::gil_scoped_release release;
      blocks = std::make_unique<EMBlocks>(run, model);
    }
    return NodesOf(run, first_block, total_blocks, blocks->Width(), std::move(poll),
                   [&](std::int32_t b, double* out) { blocks->Block(b, out); });
  }, "X"_a, "first_block"_a, "total_blocks"_a, "weights"_a, "means"_a, "covariances"_a, "inverse_covariances"_a,
        "poll"_a = py::none());
  m.def("chunk_label_sums", [](const Samples& X, std::int64_t first_block, std::int64_t total_blocks, std::int32_t s,
                               py::object centres, py::object given, py::object poll) {
    const SampleRun run = RunOf(X, "a chunk");
    std::vector<double> c;
    std::vector<std::int32_t> g;
    const Labels labels = LabelsOf(run, s, centres, given, c, g);
    return NodesOf(run, first_block, total_blocks, LabelSumsWidth(s, run.D), std::move(poll),
                   [&](std::int32_t b, double* out) { LabelSumsBlock(run, b, labels, out); });
  }, "X"_a, "first_block"_a, "total_blocks"_a, "s"_a, "centres"_a, "labels"_a, "poll"_a = py::none());
  m.def("chunk_label_shifted", [](const Samples& X, std::int64_t first_block, std::int64_t total_blocks,
                                  std::int32_t s, py::object centres, py::object given,
                                  const Rows& means, py::object poll) {
    const SampleRun run = RunOf(X, "a chunk");
    std::vector<double> c;
    std::vector<std::int32_t> g;
    const Labels labels = LabelsOf(run, s, centres, given, c, g);
    const std::vector<double> mu = RowsOf(means, "means", py::ssize_t{s} + 1, run.D);
    return NodesOf(run, first_block, total_blocks, EMLayout{1, s + 1, run.D}.Width(), std::move(poll),
                   [&](std::int32_t b, double* out) { LabelShiftedBlock(run, b, labels, mu.data(), out); });
  }, "X"_a, "first_block"_a, "total_blocks"_a, "s"_a, "centres"_a, "labels"_a, "means"_a, "poll"_a = py::none());
  m.def("chunk_nearest_sums", [](const Samples& X, const Rows& centres, py::object poll) {
    const SampleRun run = RunOf(X, "a chunk");
    CheckRows(centres, "centres", -1, run.D);
    std::vector<double> sums(static_cast<std::size_t>(run.Blocks()));
    std::vector<double> scratch(static_cast<std::size_t>(FitBlockSize));
    const auto count = static_cast<std::int32_t>(centres.shape(0));
    ForEachChunkBlock(run, std::move(poll), [&](std::int32_t b) {
      sums[static_cast<std::size_t>(b)] = NearestDistancesBlock(run, b, centres.data(), count, scratch.data());
    });
    return ArrayOf(sums);
  }, "X"_a, "centres"_a, "poll"_a = py::none());
  m.def("chunk_nearest_block", [](const Samples& X, std::int32_t block, const Rows& centres) {
    const SampleRun run = RunOf(X, "a chunk");
    CheckRows(centres, "centres", -1, run.D);
    if (block < 0 || block >= run.Blocks()) {
      throw py::value_error("block must be from 0 to " + std::to_string(run.Blocks() - 1) + ", not " +
                            std::to_string(block));
    }
    std::vector<double> distances(static_cast<std::size_t>(run.End(block) - run.Begin(block)));
    NearestDistancesBlock(run, block, centres.data(), static_cast<std::int32_t>(centres.shape(0)), distances.data());
    return ArrayOf(distances);
  });
  // combine_nodes(nodes, total_blocks): the tree's total from the chunks' nodes (a list of
  // (level, index, vector), every chunk's together).
  m.def("combine_nodes", [](const py::list& nodes, std::int64_t total_blocks) {
    TreeNodes tree;
    std::size_t width = 0;
    for (const py::handle& node : nodes) {
      const py::tuple t = py::reinterpret_borrow<py::tuple>(node);
      std::vector<double> v = VectorOf(t[2]);
      width = v.size();
      tree[{py::cast<int>(t[0]), py::cast<std::int64_t>(t[1])}] = std::move(v);
    }
    return ArrayOf(CombineNodes(std::move(tree), width, total_blocks));
  });
  // best_start(log_likelihoods, collapsed) -> the index of the start to keep (fit/fit.h).
  m.def("best_start", &BestStart);
  m.def("free_parameters", [](std::int32_t s, std::int32_t D, const std::vector<std::int32_t>& units, unsigned fixed) {
    return FreeParameters(s, D, OptionsOf(units, 0, 0, 0, fixed, 0));
  });
}

}  // namespace quorvane
