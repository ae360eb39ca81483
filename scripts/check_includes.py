#!/usr/bin/env python3
"""Checks that the project's own includes run one way, from higher layers to lower ones.

Layers, lowest first, each a folder of core/src (the Python module's folder last):
  support     core/src/support/      text, clock, uuid, JSON, log: no project includes
  records     core/src/records/      the stored records, their JSON forms and the error type
  rules       core/src/rules/        the phrase lexicons: pure functions over text
  storage     core/src/storage/      the storage seam and its implementations
  subsystems  core/src/subsystems/   the views over the storage (ingest, search, context, ...)
  engine      core/src/engine/       the facade every Python method calls
  python      python/src/

A file may include files of its own layer or of any layer below it. Every `#include "..."`
line under core/src and python/src is read; a file included from a higher layer fails the
check, and so does a file that belongs to no layer (a new unit must be placed here first).
Exits 0 when the graph runs one way, 1 otherwise, listing each upward edge.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORE = ROOT / "core" / "src"
PYTHON = ROOT / "python" / "src"

LAYERS = ["support", "records", "rules", "storage", "subsystems", "engine", "python"]

# Known upward edges, file -> included header: none. An entry here could only be removed,
# never added to (an allowance whose edge is gone fails the check).
ALLOWED_UPWARD: set = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path: pathlib.Path):
    """The layer of a file under core/src or python/src (its folder), or None when it has none."""
    if path.is_relative_to(PYTHON):
        return "python"
    rel = path.relative_to(CORE)
    if len(rel.parts) > 1 and rel.parts[0] in LAYERS[:-1]:
        return rel.parts[0]
    return None


def resolve(including: pathlib.Path, name: str):
    """The file an include names: beside the including file (python/src), else from core/src."""
    for base in (including.parent, CORE):
        candidate = (base / name).resolve()
        if candidate.is_file() and (candidate.is_relative_to(CORE)
                                    or candidate.is_relative_to(PYTHON)):
            return candidate
    return None


def main() -> int:
    problems = []
    allowed_seen = set()
    sources = sorted(p for base in (CORE, PYTHON) for p in base.rglob("*")
                     if p.suffix in (".h", ".cpp"))
    for path in sources:
        rel = path.relative_to(ROOT).as_posix()
        own = layer_of(path)
        if own is None:
            problems.append(f"{rel}: belongs to no layer; place it in scripts/check_includes.py")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            target = resolve(path, name)
            if target is None:
                problems.append(f"{rel}:{number}: includes \"{name}\", which is not a project file")
                continue
            theirs = layer_of(target)
            if theirs is None or LAYERS.index(theirs) <= LAYERS.index(own):
                continue
            if (rel, name) in ALLOWED_UPWARD:
                allowed_seen.add((rel, name))
                continue
            problems.append(f"{rel}:{number}: a {own} file includes \"{name}\" ({theirs})")
    # An allowance whose edge is gone must leave the list, so that it only ever shrinks.
    for rel, name in sorted(ALLOWED_UPWARD - allowed_seen):
        problems.append(f"{rel}: no longer includes \"{name}\"; remove it from ALLOWED_UPWARD")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
