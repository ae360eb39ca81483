"""Reading supersession links when one fact has been restated many times: a sender says
"I live in Lisbon" and "I live in Porto" in turn --restatements times, so every statement
supersedes each earlier one of the other value and the links table grows with the square of
the count. Prints the table's size and the median time of get_memory (which looks up the
fact superseding a memory), list_memories over the facts, search and get_context; beside
them, the same link lookup in plain sqlite3 on the file with and without the index on the
links' target (without it, each lookup reads every link).

    python bench/bench_links.py [--restatements 800] [--reps 50]
"""

import argparse
import os
import sqlite3
import statistics
import tempfile
import time

from norvex_python import PyNorvex


def timed(fn, reps):
    samples = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--restatements", type=int, default=800)
    ap.add_argument("--reps", type=int, default=50)
    args = ap.parse_args()
    path = os.path.join(tempfile.mkdtemp(prefix="norvex-bench-links-"), "links.db")
    with PyNorvex(path) as engine:
        t0 = time.perf_counter()
        for i in range(args.restatements):
            city = "Lisbon" if i % 2 == 0 else "Porto"
            engine.ingest(f"I live in {city}", "chat", user_id="u1")
        built = time.perf_counter() - t0
    db = sqlite3.connect(path)
    links = db.execute("SELECT COUNT(*) FROM links").fetchone()[0]
    (oldest,) = db.execute(
        "SELECT id FROM memories WHERE tier = 'semantic' ORDER BY created_at LIMIT 1"
    ).fetchone()
    db.close()
    print(f"{args.restatements} restatements: {links} links, built in {built:.1f} s")
    with PyNorvex(path) as engine:
        assert engine.get_memory(oldest)["superseded_by"] is not None
        rows = [
            ("get_memory (oldest fact)", lambda: engine.get_memory(oldest)),
            ("list_memories semantic 100", lambda: engine.list_memories(tier="semantic", limit=100)),
            ("search 'Lisbon' 10", lambda: engine.search("Lisbon", 10)),
            ("get_context 2000", lambda: engine.get_context(2000)),
        ]
        for name, fn in rows:
            fn()  # warm the caches and the keyword index
            print(f"{name:<30} {timed(fn, args.reps):9.3f} ms")

    lookup = "SELECT source_id FROM links WHERE relation = 'supersedes' AND target_id = ?"
    db = sqlite3.connect(path)
    with_index = timed(lambda: db.execute(lookup, (oldest,)).fetchall(), args.reps)
    db.execute("DROP INDEX idx_links_target")
    without = timed(lambda: db.execute(lookup, (oldest,)).fetchall(), args.reps)
    db.close()
    print(f"{'sqlite3 link lookup, indexed':<30} {with_index:9.3f} ms")
    print(f"{'sqlite3 link lookup, scan':<30} {without:9.3f} ms   ratio {without / with_index:7.1f}")


if __name__ == "__main__":
    main()
