#!/usr/bin/env bash
# Runs a peer benchmark script of bench/ (bench/run_on_openblas.sh SCRIPT.py [ARGS...]) with
# NumPy, scikit-learn and Quorvane's module on OpenBLAS with both cores, as
# bench/peer_benchmark.sh and bench/fit_benchmark.sh do. Changes nothing on the
# machine but what it installs: the measured process alone is pointed at OpenBLAS (its
# libblas.so.3 and liblapack.so.3 in front through LD_LIBRARY_PATH), and the machine keeps
# its choice of BLAS and LAPACK. Installs what is missing from Debian (python3-sklearn,
# python3-threadpoolctl); OpenBLAS comes from Debian's libopenblas0-pthread where it is
# installed, else the package is unpacked into build/peer-openblas/ without installing it
# (installing it would make it the machine's BLAS and LAPACK). Quorvane's Python package
# is built from the current sources into build/python-venv (the environment
# scripts/test.sh uses).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(python3-sklearn python3-threadpoolctl libgfortran5)
. scripts/install_missing.sh
install_missing "${packages[@]}"

arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
if dpkg-query -W -f='${Status}' libopenblas0-pthread 2>/dev/null | grep -q "install ok installed"; then
  openblas=$(dirname "$(dpkg -L libopenblas0-pthread | grep '/libblas\.so\.3$' | head -n 1)")
else
  openblas=$PWD/build/peer-openblas/usr/lib/$arch/openblas-pthread
  if [ ! -e "$openblas/liblapack.so.3" ]; then
    unpack=$(mktemp -d)
    chmod a+rwx "$unpack"  # apt downloads as its own user (_apt)
    (cd "$unpack" && apt-get download libopenblas0-pthread) \
      || { echo "could not download libopenblas0-pthread: install it, or run apt-get update" >&2; exit 1; }
    rm -rf build/peer-openblas
    dpkg-deb -x "$unpack"/libopenblas0-pthread_*.deb build/peer-openblas
    rm -rf "$unpack"
  fi
fi

scripts/setup.sh > /dev/null
[ -x build/python-venv/bin/python ] || /usr/bin/python3 -m venv --system-site-packages build/python-venv
rm -rf python/build python/quorvane.egg-info
build/python-venv/bin/python -m pip install --quiet --no-build-isolation --no-index --force-reinstall \
  --no-deps --disable-pip-version-check --root-user-action=ignore ./python

script=$1
shift
# OpenBLAS's idle threads sleep at once instead of spinning (see bench/peer_benchmark.py).
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_THREAD_TIMEOUT="${OPENBLAS_THREAD_TIMEOUT:-4}" \
  LD_LIBRARY_PATH="$openblas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QUORVANE_PEER_OPENBLAS="$openblas" \
  build/python-venv/bin/python -P "$script" "$@"
