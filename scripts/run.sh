#!/usr/bin/env bash
# Builds and installs the module into the project's environment (.venv, or $PYTHON), then
# runs the demo on a fresh database file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bootstrap.sh
"$PY" -m pip install -q --no-build-isolation .
DB=${NORVEX_DB:-norvex_demo.db}
rm -f "$DB" "$DB-wal" "$DB-shm"
"$PY" examples/demo.py "$DB"
