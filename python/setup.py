"""Builds quorvane._core from the same C++ sources as the CMake build, with its flags.

The core (common/, eval/, special/ at the top of the repository) is compiled as C++17 at
-O3 with -ffp-contract=off and without fast-math, so that Python gets the bits Octave
gets, and linked with MPFR, GMP and the system LAPACK (the liblapack.so.3 alternative the
Octave module uses too). Install: pip install --no-build-isolation --no-index ./python
"""
import glob
import os

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

# setuptools wants paths relative to this folder; the core is one level up.
HERE = os.path.dirname(os.path.abspath(__file__))
os.chdir(HERE)

# Every source of the core library (the Octave gateway and the tests are not part of it).
CORE_SOURCES = sorted(glob.glob("../common/*.cpp") + glob.glob("../eval/*.cpp") + glob.glob("../special/*.cpp"))

# Two jobs at most, as on the shared build machines (QUORVANE_BUILD_JOBS to change it).
ParallelCompile("QUORVANE_BUILD_JOBS", default=2, max=2).install()

core = Pybind11Extension(
    "quorvane._core",
    ["src/core_module.cpp"] + CORE_SOURCES,
    cxx_std=17,
    include_dirs=[".."],
    # Results are promised bit for bit: no fused multiply-adds, no value-changing
    # optimisation (the flags of the CMake Release build).
    extra_compile_args=["-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math", "-pthread", "-Wall", "-Wextra"],
    extra_link_args=["-pthread"],
    libraries=["mpfr", "gmp", "lapack"],
)

setup(ext_modules=[core])
