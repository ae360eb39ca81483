"""AsyncNorvex: every engine method as a coroutine with the engine's own signature, calls
awaited together running at once on the pool, and the engine's errors and closing as they are."""

import asyncio
import inspect
import threading

import pytest

from norvex_python import AsyncNorvex, PyNorvex


def test_every_engine_method_is_a_coroutine_with_the_same_signature_and_doc():
    names = {n for n in dir(PyNorvex)
             if not n.startswith("_") and callable(getattr(PyNorvex, n))}
    assert names <= set(dir(AsyncNorvex))
    assert AsyncNorvex.read_only.__doc__  # a property, like PyNorvex's, not a coroutine
    for name in names - {"close", "read_only"}:
        method = getattr(AsyncNorvex, name)
        assert inspect.iscoroutinefunction(method), name
        assert inspect.signature(method) == inspect.signature(getattr(PyNorvex, name)), name
        assert method.__doc__ == getattr(PyNorvex, name).__doc__


def test_calls_run_side_by_side_and_errors_pass_through(tmp_path):
    seen_threads = set()
    both_inside = threading.Barrier(2, timeout=10)

    def embedder(texts):
        # Two embedder calls meet here only if two ingests run at the same time.
        seen_threads.add(threading.get_ident())
        both_inside.wait()
        return [[1.0, 0.0] for _ in texts]

    async def main():
        async with AsyncNorvex(str(tmp_path / "m.db"), embedder=embedder) as engine:
            ids = await asyncio.gather(engine.ingest("one", "chat"), engine.ingest("two", "chat"))
            assert len(set(ids)) == 2
            hits = await engine.search("one", 5, embedding=[1.0, 0.0])
            assert ids[0] in [h[0] for h in hits]
            with pytest.raises(RuntimeError, match="Invalid UUID"):
                await engine.get_memory("nope")
            assert isinstance(engine.engine, PyNorvex)
        with pytest.raises(RuntimeError, match="the engine is closed"):
            await engine.search("one", 5)
        await engine.close()  # closing again does nothing

    asyncio.run(main())
    assert len(seen_threads) == 2 and threading.get_ident() not in seen_threads


class Stop(Exception):
    pass


@pytest.mark.parametrize("coroutine", [False, True], ids=["function", "coroutine"])
def test_ingest_many_progress_reports_before_the_commit_and_its_failure_undoes_the_batch(
        tmp_path, coroutine):
    calls = []

    def report(done, total):
        calls.append((done, total))
        if done == total == 2:
            raise Stop()

    async def areport(done, total):
        await asyncio.sleep(0)
        report(done, total)

    progress = areport if coroutine else report
    messages = [{"text": "one", "channel": "chat"}, {"text": "two", "channel": "chat"}]

    async def main():
        async with AsyncNorvex(str(tmp_path / "m.db")) as engine:
            with pytest.raises(Stop):
                await engine.ingest_many(messages, progress=progress)
            assert await engine.list_memories() == []
            ids = await engine.ingest_many(messages[:1], progress=progress)
            assert len(ids) == 1 and len(await engine.list_memories()) == 1

    asyncio.run(main())
    assert calls == [(2, 2), (1, 1)]
