#!/usr/bin/env bash
# Sets up, builds and runs every test: the host-free tests and the Octave end-to-end tests
# (CTest), then the host-free tests again under AddressSanitizer, LeakSanitizer and UBSan,
# then a minute of fuzzing (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== Release build: host-free and Octave end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Sanitizer build: host-free tests under ASan + LSan + UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON \
  -DQUORVANE_BUILD_MEX=OFF -DQUORVANE_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# ---- Fuzzing (scripts/fuzz.sh): one minute over the committed corpus ----------------------
echo "== Fuzzing: validation and scoring under libFuzzer, ASan and UBSan, 60 s"
scripts/fuzz.sh 60
