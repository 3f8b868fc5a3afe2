// Stopping a call of quorvane._core from Python: the InterruptCheck of the Python host.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

#include "eval/threads.h"

namespace quorvane {

namespace py = pybind11;

// Python's signal handlers run on the main thread when it asks for them: the calling thread
// asks between its blocks of samples, and a KeyboardInterrupt (or whatever a handler
// raises) stops the call. On any other thread PyErr_CheckSignals does nothing; there a
// caller may give `poll`, called with no argument at the same times, which raises to stop
// the call (quorvane.dask uses it to stop a chunk whose computation was cancelled).
class PythonInterrupt final : public InterruptCheck {
 public:
  explicit PythonInterrupt(py::object poll) : poll_(std::move(poll)) {}
  void Check() override {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!poll_.is_none()) poll_();
  }

 private:
  py::object poll_;
};

// Runs work() with the GIL released, and returns what it returns. A host interrupt leaving
// it (HostInterrupt) is raised as the Python exception it carries, with the GIL held again.
template <typename Work>
auto WithoutGil(Work&& work) -> decltype(work()) {
  try {
    py::gil_scoped_release release;
    return work();
  } catch (const HostInterrupt& e) {
    std::rethrow_exception(e.host);
  }
}

}  // namespace quorvane
