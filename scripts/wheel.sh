#!/usr/bin/env bash
# Builds a self-contained wheel in dist/: `pip wheel` builds it against the system's libraries,
# then `auditwheel repair` copies those libraries into it (norvex.libs/), points the module at
# the copies and gives the wheel the manylinux tag this machine's glibc allows. Prints the
# wheel's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bootstrap.sh
raw=build/wheel-raw
rm -rf "$raw"
mkdir -p "$raw" dist
"$PY" -m pip wheel -q --no-build-isolation --no-deps -w "$raw" . >&2
built=("$raw"/norvex-*.whl)
rm -f dist/norvex-*.whl
"$PY" -m auditwheel repair -w dist "${built[0]}" >&2
"$PY" -m auditwheel show dist/norvex-*.whl >&2
ls dist/norvex-*.whl
