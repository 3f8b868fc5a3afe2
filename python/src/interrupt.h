// Stopping a call of quorvane._core from Python: the InterruptCheck of the Python host.
#pragma once

#include <pybind11/pybind11.h>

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

}  // namespace quorvane
