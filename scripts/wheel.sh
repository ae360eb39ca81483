#!/usr/bin/env bash
# Builds self-contained wheels in dist/: `pip wheel` builds each against the system's libraries,
# then `auditwheel repair` copies those libraries into it (norvex.libs/), points the module at
# the copies and gives the wheel the manylinux tag this machine's glibc allows. Prints the
# wheels' paths last, one per line.
#
#   bash scripts/wheel.sh          one wheel, for the project's interpreter ($PY)
#   bash scripts/wheel.sh --all    one wheel per supported CPython found (pyenv's, else
#                                  python3.X on PATH): 3.11, 3.12 and 3.13
#
# Each interpreter builds in a folder of its own (build/cp3XX-...), so a second run only
# rebuilds what changed; with ccache on PATH the engine library, which does not depend on the
# interpreter, is compiled once for all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bootstrap.sh
SUPPORTED=(3.11 3.12 3.13)

interpreter_for() {  # the newest interpreter of version $1, or nothing
  local root
  if command -v pyenv >/dev/null 2>&1 && root="$(pyenv root 2>/dev/null)"; then
    local found
    found="$(ls -d "$root"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -V | tail -n 1)"
    if [[ -n "$found" ]]; then echo "$found"; return; fi
  fi
  command -v "python$1" || true
}

pythons=("$PY")
if [[ "${1:-}" == "--all" ]]; then
  pythons=()
  for v in "${SUPPORTED[@]}"; do
    p="$(interpreter_for "$v")"
    if [[ -n "$p" ]]; then pythons+=("$p"); else echo "wheel.sh: no Python $v found, skipped" >&2; fi
  done
fi

config=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  config=(--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

raw=build/wheel-raw
rm -rf "$raw"
mkdir -p "$raw" dist
rm -f dist/norvex-*.whl
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
own_version="$(version_of "$PY")"
for python in "${pythons[@]}"; do
  builder="$python"
  if [[ "$(version_of "$python")" == "$own_version" ]]; then
    builder="$PY"  # the project's environment has the build backend already
  else
    # Another interpreter builds from an environment of its own with the build backend and
    # nanobind in it.
    tag="$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
    env_dir="build/wheel-env-$tag"
    [[ -x "$env_dir/bin/python" ]] || "$python" -m venv "$env_dir"
    builder="$env_dir/bin/python"
    for req in scikit-build-core nanobind; do
      "$builder" -m pip show "$req" >/dev/null 2>&1 || "$builder" -m pip install -q "$req" >&2
    done
  fi
  "$builder" -m pip wheel -q --no-build-isolation --no-deps "${config[@]}" -w "$raw" . >&2
done
for built in "$raw"/norvex-*.whl; do
  "$PY" -m auditwheel repair -w dist "$built" >&2
done
for wheel in dist/norvex-*.whl; do
  "$PY" -m auditwheel show "$wheel" >&2
done
ls dist/norvex-*.whl
