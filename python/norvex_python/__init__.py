"""Norvex: an embedded long-term memory engine for conversational agents.

`PyNorvex` opens one memory file and is the whole engine; `AsyncNorvex` offers the same
methods as coroutines for asyncio hosts; `norvex_python.embedders` holds ready-made embedders.

`PyNorvex(db_path, embedder=None)`: an embedder is any callable from a list of texts to a
list of vectors. With one, `ingest`, `ingest_many` (one embedder call per batch), `retrieve`,
`search` and `get_context` with a `query` compute the vectors they were not given (given ones are used as they are), and the file records the embedder's name: opening
the file with an embedder of another name logs a warning on the logger "norvex_core".

Failures raise `NorvexError` (a RuntimeError) or one of its subclasses: `InvalidInput`,
`NotFound`, `StorageError`, `ReadOnly` (a StorageError) and `Closed`, each with the text the
engine gives. `__version__` is the installed package's version.
"""
from ._errors import Closed, InvalidInput, NorvexError, NotFound, ReadOnly, StorageError
from ._native import PyNorvex, recover
from ._async import AsyncNorvex
from ._version import version as __version__

__all__ = ["PyNorvex", "AsyncNorvex", "recover", "NorvexError", "InvalidInput", "NotFound",
           "StorageError", "ReadOnly", "Closed", "__version__"]
