#!/usr/bin/env bash
# Times quorvane_fit and quorvane against octave-statistics' fitgmdist and gmdistribution
# (bench/fitgmdist_benchmark.m) on the machine's BLAS and LAPACK. Installs
# octave-statistics when it is missing and builds the modules (scripts/setup.sh).
#   bench/fitgmdist_benchmark.sh
#   LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OPENBLAS_THREAD_TIMEOUT=4 bench/fitgmdist_benchmark.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_missing.sh
install_missing octave-statistics
scripts/setup.sh > /dev/null
exec octave-cli -q --eval "addpath([pwd '/build'], [pwd '/bench']); fitgmdist_benchmark"
