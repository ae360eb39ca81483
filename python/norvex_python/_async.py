"""AsyncNorvex: the engine's methods as coroutines, for asyncio hosts."""
from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import inspect
from typing import Any, Callable, Optional

from ._native import PyNorvex

# Every engine method but the lifetime ones, which AsyncNorvex defines itself.
_LIFETIME = {"close", "__enter__", "__exit__"}
_METHODS = sorted(
    name
    for name, member in vars(PyNorvex).items()
    if not name.startswith("_") and name not in _LIFETIME and callable(member)
)
DEFAULT_WORKERS = 4


class AsyncNorvex:
    """The methods of `PyNorvex` as coroutines, run on a thread pool of its own.

    The engine releases the interpreter lock while it works, so calls awaited together run side
    by side on the pool's threads. Arguments, results and errors are those of `PyNorvex`. The
    engine is opened when the object is made (``AsyncNorvex(path, embedder=...)`` takes
    `PyNorvex`'s arguments) and closed by ``await engine.close()`` or at the end of an
    ``async with`` block; `max_workers` bounds the calls running at once.
    """

    def __init__(self, db_path: str, *, max_workers: int = DEFAULT_WORKERS,
                 **options: Any) -> None:
        self._engine = PyNorvex(db_path, **options)
        self._pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=max_workers, thread_name_prefix="norvex"
        )
        self._closed = False

    @property
    def engine(self) -> PyNorvex:
        """The `PyNorvex` this object runs its calls on."""
        return self._engine

    @property
    def read_only(self) -> bool:
        """Whether the engine's file is open read-only (a value, not a call)."""
        return self._engine.read_only

    async def _run(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        if self._closed:  # the pool is gone; the closed engine raises RuntimeError at once
            return method(*args, **kwargs)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, functools.partial(method, *args, **kwargs))

    async def ingest_many(self, messages: Any, *, progress: Any = None) -> Any:
        # PyNorvex.ingest_many on the pool (its documentation is set below). `progress` may
        # also be a coroutine function: each report is then awaited on this event loop while
        # the batch waits, so its last report still comes before the commit and what it
        # raises still undoes the batch.
        if progress is not None and inspect.iscoroutinefunction(progress):
            loop = asyncio.get_running_loop()
            report = progress

            def progress(done: int, total: int) -> None:
                asyncio.run_coroutine_threadsafe(report(done, total), loop).result()

        return await self._run(self._engine.ingest_many, messages, progress=progress)

    async def close(self) -> None:
        """Close the engine once the calls in progress end, then stop the pool's threads.
        Closing again does nothing; any other method then raises RuntimeError."""
        if self._closed:
            return
        await self._run(self._engine.close)
        self._closed = True
        self._pool.shutdown(wait=False)

    async def __aenter__(self) -> "AsyncNorvex":
        return self

    async def __aexit__(self, *exc: object) -> bool:
        await self.close()
        return False


def _coroutine_for(name: str) -> Callable[..., Any]:
    method = getattr(PyNorvex, name)

    async def call(self: AsyncNorvex, *args: Any, **kwargs: Any) -> Any:
        return await self._run(getattr(self._engine, name), *args, **kwargs)

    call.__name__ = name
    call.__qualname__ = f"AsyncNorvex.{name}"
    call.__doc__ = method.__doc__
    call.__signature__ = inspect.signature(method)  # type: ignore[attr-defined]
    return call


for _name in _METHODS:
    if _name not in vars(AsyncNorvex):  # the methods it defines itself keep their own body
        setattr(AsyncNorvex, _name, _coroutine_for(_name))
del _name

# ingest_many keeps the engine's signature and documentation, as every other method does.
AsyncNorvex.ingest_many.__signature__ = inspect.signature(PyNorvex.ingest_many)  # type: ignore[attr-defined]
AsyncNorvex.ingest_many.__doc__ = PyNorvex.ingest_many.__doc__
