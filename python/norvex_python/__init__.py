"""Norvex: an embedded long-term memory engine for conversational agents.

`PyNorvex` opens one memory file and is the whole engine; `AsyncNorvex` offers the same
methods as coroutines for asyncio hosts; `norvex_python.embedders` holds ready-made embedders
that compute vectors on the host's behalf (`PyNorvex(path, embedder=...)`).
"""
from ._native import PyNorvex
from ._async import AsyncNorvex

__all__ = ["PyNorvex", "AsyncNorvex"]
