// The fitting functions of quorvane._core (fit_binding.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace quorvane {

void RegisterFit(pybind11::module_& m);

}  // namespace quorvane
