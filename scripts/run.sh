#!/usr/bin/env bash
# Builds and installs the module, then runs the demo on a fresh database file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
PY=${PYTHON:-python3}
$PY -m pip install -q --no-build-isolation .
DB=${NORVEX_DB:-norvex_demo.db}
rm -f "$DB" "$DB-wal" "$DB-shm"
$PY examples/demo.py "$DB"
