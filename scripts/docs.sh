#!/usr/bin/env bash
# Builds the HTML reference into build/docs (or the folder given): the API of the installed
# package by pdoc, from the module's own docstrings with the types of the stubs, and the guides
# in docs/ as pages beside it. Prints the index page's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
# Run from scripts/test.sh (or with PY set), the environment is set up already.
[[ -n "${PY:-}" ]] || source scripts/bootstrap.sh
out="${1:-build/docs}"
rm -rf "$out"
"$PY" -m pdoc --docformat markdown --no-search -o "$out" norvex_python norvex_python.embedders
"$PY" scripts/render_guides.py docs "$out"
echo "$out/index.html"
