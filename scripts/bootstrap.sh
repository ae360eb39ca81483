#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, when it is missing.
# Safe to run again: every step checks before it installs.
set -euo pipefail

DEB_PACKAGES=(g++ cmake ninja-build pkg-config libsqlite3-dev libsimdjson-dev libhnswlib-dev
              libicu-dev libtbb-dev libgtest-dev libbenchmark-dev)
PY_PACKAGES=(scikit-build-core pytest hypothesis numpy)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# cmake / ninja may come from pip instead of Debian; accept either.
if command -v cmake >/dev/null 2>&1; then missing=("${missing[@]/cmake}"); fi
if command -v ninja >/dev/null 2>&1; then missing=("${missing[@]/ninja-build}"); fi
pkgs=()
for p in "${missing[@]}"; do [[ -n "$p" ]] && pkgs+=("$p"); done
if ((${#pkgs[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${pkgs[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
need_py=()
for p in "${PY_PACKAGES[@]}"; do
  mod=${p//-/_}
  $PY -c "import ${mod}" >/dev/null 2>&1 || need_py+=("$p")
done
if ((${#need_py[@]})); then
  $PY -m pip install -q "${need_py[@]}"
fi
