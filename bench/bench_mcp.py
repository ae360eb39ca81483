"""MCP round trip: `remember` then `search` through `norvex mcp FILE` over stdio, driven by the
SDK's own client, on a file of 10,000 memories; beside it, the same two calls made directly on
a PyNorvex in this process (the baseline), on a copy of the same file.

Keyword search (the server runs without --embed): the protocol's and the transport's cost is
what this measures; the engine's search is the same in both columns.

    python bench/bench_mcp.py [--memories 10000] [--calls 300]
"""

import argparse
import asyncio
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory_file  # noqa: E402

from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402

from norvex_python import PyNorvex  # noqa: E402

DIM = 384


def build(path, count):
    rng = random.Random(7)
    vocab = [f"w{i}" for i in range(2000)] + ["lisbon", "tea", "berlin", "meeting", "python"]
    texts = [" ".join(rng.choice(vocab) for _ in range(12)) for _ in range(count)]
    vectors = np.random.default_rng(7).standard_normal((count, DIM)).astype(np.float32)
    memory_file.write(path, texts, vectors, [])


def said(i):
    return f"note {i}: the meeting about lisbon moved to tuesday w{i % 2000}"


async def mcp_round_trips(path, calls):
    params = StdioServerParameters(command=sys.executable, args=["-m", "norvex_cli", "mcp", path])
    samples = []
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            for i in range(10):  # warm-up: imports, statement cache, keyword index sync
                await session.call_tool("remember", {"text": said(-i)})
                await session.call_tool("search", {"query": "lisbon meeting", "limit": 10})
            for i in range(calls):
                t = time.perf_counter()
                r1 = await session.call_tool("remember", {"text": said(i)})
                r2 = await session.call_tool("search", {"query": f"lisbon w{i % 2000}",
                                                        "limit": 10})
                samples.append(time.perf_counter() - t)
                assert not r1.is_error and not r2.is_error
    return samples


def direct_round_trips(path, calls):
    samples = []
    with PyNorvex(path) as engine:
        for i in range(10):
            engine.ingest(said(-i), "mcp")
            engine.search("lisbon meeting", 10)
        for i in range(calls):
            t = time.perf_counter()
            engine.ingest(said(i), "mcp")
            engine.search(f"lisbon w{i % 2000}", 10)
            samples.append(time.perf_counter() - t)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--memories", type=int, default=10000)
    parser.add_argument("--calls", type=int, default=300)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        base = os.path.join(d, "base.db")
        t = time.perf_counter()
        build(base, args.memories)
        print(f"file of {args.memories} memories written in {time.perf_counter() - t:.1f} s")
        over_mcp, direct = os.path.join(d, "mcp.db"), os.path.join(d, "direct.db")
        shutil.copy(base, over_mcp)
        shutil.copy(base, direct)
        mcp = memory_file.percentiles(asyncio.run(mcp_round_trips(over_mcp, args.calls)), 0.95)
        py = memory_file.percentiles(direct_round_trips(direct, args.calls), 0.95)
    print(f"remember + search, {args.calls} round trips on {args.memories} memories")
    print(f"  {'':<22}{'p50 ms':>9}{'p95 ms':>9}")
    print(f"  {'MCP over stdio':<22}{mcp[0]:>9.2f}{mcp[1]:>9.2f}")
    print(f"  {'direct PyNorvex':<22}{py[0]:>9.2f}{py[1]:>9.2f}")
    print(f"  MCP / direct (p50): {mcp[0] / py[0]:.1f}x; target p50 <= 20 ms over MCP")


if __name__ == "__main__":
    main()
