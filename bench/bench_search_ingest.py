"""What keeping the keyword index costs an ingest: the same messages ingested by this build
and by a build without the index (another interpreter with that build installed), in turns,
in one run.

    python bench/bench_search_ingest.py --baseline-python /path/to/other/python [--messages N]

Each round ingests N messages (10 to 20 Zipf-drawn words, 384-d embeddings, five senders)
into a fresh file and into a copy of the 110,000-memory file of bench_search_speed.py (built
first if missing), once per build, in a fresh process each. Printed: mean and p50 µs per
message for each build, and the ratio.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def worker(path, n):
    import numpy as np

    sys.path.insert(0, HERE)
    from bench_search_speed import Zipf, vocabulary
    from norvex_python import PyNorvex

    r = random.Random(5)
    zipf = Zipf(vocabulary(random.Random(7)), r)
    vecs = np.random.default_rng(5).standard_normal((n, 384), dtype=np.float32)
    texts = [" ".join(zipf.draw() for _ in range(r.randint(10, 20))) for _ in range(n)]
    senders = [f"user{r.randint(1, 5)}" for _ in range(n)]
    lists = [v.tolist() for v in vecs]
    engine = PyNorvex(path)
    if hasattr(engine, "search"):
        engine.search("zzzz", 1)  # a live engine: its first search has checked the file
    times = []
    for text, sender, v in zip(texts, senders, lists):
        t = time.perf_counter()
        engine.ingest(text, "chat", user_id=sender, embedding=v)
        times.append(time.perf_counter() - t)
    # This build indexes what it queued before the next search: that deferred cost, per
    # message, is shown beside the ingest figures (a build without search has none).
    deferred = 0.0
    if hasattr(engine, "search"):
        t = time.perf_counter()
        engine.search("zzzz", 1)
        deferred = (time.perf_counter() - t) / n
    print(json.dumps({"mean": statistics.mean(times) * 1e6,
                      "p50": statistics.median(times) * 1e6, "deferred": deferred * 1e6}))


def run(python, path, n):
    out = subprocess.run([python, os.path.abspath(__file__), "--worker", path, str(n)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline-python", required=False)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--worker", nargs=2)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]))
        return
    if not args.baseline_python:
        sys.exit("--baseline-python is required")
    sys.path.insert(0, HERE)
    import bench_search_speed as speed

    if not os.path.exists(speed.IDS):
        speed.build()
    # The large file with its keyword index built, so both builds start from the same file.
    large = os.path.join(speed.CACHE, "ingest_base.db")
    if not os.path.exists(large):
        shutil.copy(speed.DB, large)
        from norvex_python import PyNorvex
        PyNorvex(large).search("warm", 1)
    builds = {"with keyword index": sys.executable, "without (baseline)": args.baseline_python}
    results = {(b, s): [] for b in builds for s in ("fresh", "110k")}
    with tempfile.TemporaryDirectory() as d:
        for _ in range(args.rounds):
            for name, python in builds.items():
                fresh = os.path.join(d, "fresh.db")
                for p in (fresh, fresh + "-wal", fresh + "-shm"):
                    if os.path.exists(p):
                        os.remove(p)
                results[(name, "fresh")].append(run(python, fresh, args.messages))
                copy = os.path.join(d, "large.db")
                shutil.copy(large, copy)
                results[(name, "110k")].append(run(python, copy, args.messages))
                os.remove(copy)
    print(f"| file | build | mean µs/msg | p50 µs/msg | indexed at the next search, µs/msg |\n"
          f"|---|---|---|---|---|")
    for size in ("fresh", "110k"):
        base = None
        for name in builds:
            rs = results[(name, size)]
            mean = statistics.median(r["mean"] for r in rs)
            p50 = statistics.median(r["p50"] for r in rs)
            deferred = statistics.median(r["deferred"] for r in rs)
            print(f"| {size} | {name} | {mean:.0f} | {p50:.0f} | {deferred:.0f} |")
            if base is None:
                base = (mean, p50)
            else:
                print(f"| {size} | ratio | {base[0] / mean:.2f} | {base[1] / p50:.2f} | |")


if __name__ == "__main__":
    main()
