#!/usr/bin/env bash
# Writes the Python package's source distribution build/python-dist/quorvane-<version>.tar.gz
# and prints its path. The package (python/) and the core it is built from (common/,
# eval/, special/, fit/, VERSION, COPYING, staged as core/ beside setup.py) are copied to
# build/python-stage, and python3 -m build makes the sdist there, without touching the
# sources. Install it offline with
#   pip install --no-index --no-build-isolation build/python-dist/quorvane-<version>.tar.gz
set -euo pipefail
cd "$(dirname "$0")/.."
stage=build/python-stage
rm -rf "$stage"
mkdir -p "$stage/core" build/python-dist
cp python/setup.py python/pyproject.toml python/MANIFEST.in "$stage/"
mkdir -p "$stage/quorvane" "$stage/src"
cp python/quorvane/*.py "$stage/quorvane/"
cp python/src/*.cpp python/src/*.h "$stage/src/"
for folder in common eval special fit; do
  mkdir -p "$stage/core/$folder"
  cp "$folder"/*.h "$folder"/*.cpp "$stage/core/$folder/"
done
cp VERSION COPYING build_flags "$stage/core/"
rm -f "build/python-dist/quorvane-$(cat VERSION).tar.gz"
/usr/bin/python3 -m build --sdist --no-isolation --outdir build/python-dist "$stage" > build/python-sdist.log 2>&1 \
  || { cat build/python-sdist.log; exit 1; }
echo "$PWD/build/python-dist/quorvane-$(cat VERSION).tar.gz"
