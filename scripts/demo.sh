#!/usr/bin/env bash
# Sets up, builds, and scores the bundled examples in Octave.
# Then fits the weights of a mixture (examples/fit_weights.m), draws the pictures into
# build/figures, and writes the Octave package build/quorvane-<version>.tar.gz.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh > build-setup.log 2>&1 || { cat build-setup.log; exit 1; }
octave-cli --no-gui --norc --silent --no-history \
  --eval "addpath('$PWD/build'); addpath('$PWD/examples'); quorvane_demo"

# ---- Examples and the package ----
# Weights by EM and a far sample in double precision, the pictures, and the Octave package.
octave-cli --no-gui --norc --silent --no-history \
  --eval "addpath('$PWD/build', '$PWD/examples'); printf('\n'); fit_weights;
          printf('\nPictures:\n'); make_figures('$PWD/build/figures')"
printf '\nOctave package (install in Octave with pkg install): %s\n' "$(scripts/package.sh)"
