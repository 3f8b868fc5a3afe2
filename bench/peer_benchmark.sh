#!/usr/bin/env bash
# Times Quorvane's scoring against scikit-learn's GaussianMixture on the W1 workload
# (bench/peer_benchmark.py), both on OpenBLAS with both cores; the machine keeps its
# choice of BLAS and LAPACK (see bench/run_on_openblas.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/run_on_openblas.sh bench/peer_benchmark.py "$@"
