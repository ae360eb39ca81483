"""The package's version: the installed distribution's, or, for a tree used in place (not
installed), the one pyproject.toml declares."""
from __future__ import annotations

import pathlib
import re


def _read() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version as dist_version

        try:
            return dist_version("norvex")
        except PackageNotFoundError:
            pass
    except ImportError:  # pragma: no cover - every supported Python has importlib.metadata
        pass
    for parent in pathlib.Path(__file__).resolve().parents:
        pyproject = parent / "pyproject.toml"
        if pyproject.is_file():
            text = pyproject.read_text(encoding="utf-8")
            project = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
            found = project and re.search(r'^version\s*=\s*"([^"]+)"', project.group(1), re.M)
            if found:
                return found.group(1)
    return "0+unknown"


version = _read()
