#!/usr/bin/env bash
# Times Quorvane against scikit-learn's GaussianMixture on the W1 workload
# (bench/peer_benchmark.py), NumPy on OpenBLAS with both cores. Installs what is missing
# from Debian (python3-sklearn, python3-threadpoolctl, libopenblas0-pthread) without
# changing which BLAS and LAPACK the rest of the machine uses: OpenBLAS is put in front for
# this command alone. Quorvane's Python package is built from the current sources into
# build/python-venv (the environment scripts/test.sh uses).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(python3-sklearn python3-threadpoolctl libopenblas0-pthread)
# Installing OpenBLAS makes it the default BLAS and LAPACK; put back what was chosen.
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
declare -A before
for name in libblas.so.3 liblapack.so.3; do
  before[$name]=$(update-alternatives --query "$name-$arch" 2>/dev/null | sed -n 's/^Value: //p')
done
. scripts/install_missing.sh
install_missing "${packages[@]}"
if [ ${#installed[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  for name in libblas.so.3 liblapack.so.3; do
    if [ -n "${before[$name]}" ]; then "${sudo_cmd[@]}" update-alternatives --set "$name-$arch" "${before[$name]}"; fi
  done
fi

scripts/setup.sh > /dev/null
[ -x build/python-venv/bin/python ] || /usr/bin/python3 -m venv --system-site-packages build/python-venv
rm -rf python/build python/quorvane.egg-info
build/python-venv/bin/python -m pip install --quiet --no-build-isolation --no-index --force-reinstall \
  --no-deps --disable-pip-version-check --root-user-action=ignore ./python

openblas=$(dirname "$(dpkg -L libopenblas0-pthread | grep '/libblas\.so\.3$' | head -n 1)")
# OpenBLAS's idle threads sleep at once instead of spinning (see bench/peer_benchmark.py).
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_THREAD_TIMEOUT="${OPENBLAS_THREAD_TIMEOUT:-4}" \
  LD_LIBRARY_PATH="$openblas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  build/python-venv/bin/python -P bench/peer_benchmark.py "$@"
