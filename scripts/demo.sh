#!/usr/bin/env bash
# Sets up, builds, and scores the bundled examples in Octave.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh > build-setup.log 2>&1 || { cat build-setup.log; exit 1; }
octave-cli --no-gui --norc --silent --no-history \
  --eval "addpath('$PWD/build'); addpath('$PWD/examples'); quorvane_demo"
