#!/usr/bin/env bash
# Sets up, builds and runs every test: the host-free tests and the Octave end-to-end tests
# (CTest), then the host-free tests again under AddressSanitizer, LeakSanitizer and UBSan.
# Then the Python package: its source distribution, installed with pip into a fresh virtual
# environment, and its tests;
# then the distribution: the host-free tests with 64-bit LAPACK integers, and the Octave
# package, quorvane_build.m and the examples (scripts/test_distribution.sh); then a minute
# of fuzzing (scripts/fuzz.sh).
#
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh --quick    a developer's loop: the Release build's CTest and the Python tests
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
scripts/setup.sh
jobs=$(nproc)

echo "== Release build: host-free and Octave end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs"

if ! $quick; then
  echo "== Sanitizer build: host-free tests under ASan + LSan + UBSan"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON \
    -DQUORVANE_BUILD_MEX=OFF -DQUORVANE_BUILD_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

# == Python package (python/): its source distribution (scripts/python_sdist.sh, made under
# build/) is installed with pip into a fresh virtual environment on Debian's Python (NumPy,
# Dask and scikit-learn come from Debian, nothing from the network), which checks that the
# sdist holds everything the build needs; pytest then runs the tests against that install,
# the comparison with build/quorvane.mex included.
echo "== Python package: its sdist, pip install into a fresh venv, then pytest"
sdist=$(scripts/python_sdist.sh)
rm -rf build/python-venv
/usr/bin/python3 -m venv --system-site-packages build/python-venv
build/python-venv/bin/python -m pip install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check --root-user-action=ignore "$sdist"
QUORVANE_MEX_DIR="$PWD/build" build/python-venv/bin/python -P -m pytest -p no:cacheprovider python/tests

if $quick; then
  echo "quick tests passed (scripts/test.sh without --quick runs every test)"
  exit 0
fi

# ---- Distribution ----
echo "== ILP64 build: host-free tests with 64-bit LAPACK integers (Debian's ILP64 OpenBLAS)"
cmake -S . -B build-ilp64 -DCMAKE_BUILD_TYPE=Release -DQUORVANE_LAPACK_ILP64=ON \
  -DQUORVANE_BUILD_MEX=OFF -DQUORVANE_BUILD_BENCH=OFF
cmake --build build-ilp64 -j "$jobs"
ctest --test-dir build-ilp64 --output-on-failure -j "$jobs"

echo "== Distribution: the Octave package, quorvane_build.m and the examples"
scripts/test_distribution.sh

# ---- Fuzzing (scripts/fuzz.sh): one minute over the committed corpus ----------------------
echo "== Fuzzing: validation and scoring under libFuzzer, ASan and UBSan, 60 s"
scripts/fuzz.sh 60
