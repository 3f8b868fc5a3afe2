#!/usr/bin/env bash
# Fuzzes the host-free validation and scoring: builds fuzz/quorvane_fuzzer with clang's
# libFuzzer, AddressSanitizer and UBSan into build-fuzz/, then runs it for the given number
# of seconds (default 60) over a copy of the seed corpus fuzz/corpus/ (the copy grows, the
# committed corpus does not). Installs what is missing (Debian 12). Fails on any finding;
# the input that caused it is kept in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds] [further libFuzzer options]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))

packages=(clang libclang-rt-14-dev cmake make libmpfr-dev libgmp-dev liblapack-dev libblas-dev)
. scripts/install_missing.sh
install_missing "${packages[@]}"

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_FUZZ=ON -DQUORVANE_BUILD_MEX=OFF \
  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/* "$work/"
mkdir -p build-fuzz/artifacts
echo "Fuzzing for ${seconds} s over $(ls fuzz/corpus | wc -l) committed inputs"
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} build-fuzz/fuzz/quorvane_fuzzer -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/artifacts/ "$@" "$work"
