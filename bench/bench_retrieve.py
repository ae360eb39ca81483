"""Latency of PyNorvex.retrieve on a large file, with baselines in the same run.

The file (100,000 episodic memories with 384-d embeddings, 10,000 semantic facts and
preferences) is built once and cached under /tmp. Rows are written with sqlite3 in the
engine's own column format, copied from rows the engine wrote into a scratch file.

Run against the installed module:  python bench/bench_retrieve.py [--calls N]
Baselines (optional packages): hnswlib knn + SQLite batch fetch of the same ids, and a NumPy
brute-force cosine top-k.
"""

import argparse
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np

from norvex_python import PyNorvex

CACHE = "/tmp/norvex_bench_retrieve"
DB = os.path.join(CACHE, "memory.db")
VECTORS = os.path.join(CACHE, "vectors.npy")
IDS = os.path.join(CACHE, "ids.txt")
EPISODIC, FACTS, PREFERENCES, DIM = 100_000, 8_000, 2_000, 384
LIMIT = 10
QUERY = "Tell me about Alice and the garden"  # terms: Alice, Alice, garden

NAMES = ["Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy"]
WORDS = (
    "garden coffee river train music piano office weekend dinner movie book city "
    "mountain project meeting budget travel ticket doctor school winter summer phone "
    "laptop recipe market bicycle concert museum airport hotel beach forest holiday"
).split()


def template_rows():
    """Column texts of an episodic message and a fact, as the engine writes them."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.db")
        engine = PyNorvex(path)
        text_id = engine.ingest("hello", "chat", None, None, [0.0] * DIM)
        fact_id = engine.add_fact("A", "b", "C", 0.8, "chat")
        del engine
        db = sqlite3.connect(path)
        db.row_factory = sqlite3.Row
        rows = {i: dict(db.execute("SELECT * FROM memories WHERE id = ?", (i,)).fetchone())
                for i in (text_id, fact_id)}
        db.close()
        return rows[text_id], rows[fact_id]


def build():
    os.makedirs(CACHE, exist_ok=True)
    for p in (DB, DB + "-wal", DB + "-shm"):
        if os.path.exists(p):
            os.remove(p)
    text_row, fact_row = template_rows()
    PyNorvex(DB)  # creates the schema; dropped at once
    rng = np.random.default_rng(7)
    r = random.Random(7)
    vectors = rng.standard_normal((EPISODIC, DIM), dtype=np.float32)
    db = sqlite3.connect(DB)
    columns = list(text_row)
    insert = f"INSERT INTO memories ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})"

    def created(i):  # distinct, increasing insert times
        return f"2024-01-01T00:00:00.{i:06d}+00:00"

    ids = []
    rows = []
    for i in range(EPISODIC):
        mid = str(uuid.uuid4())
        ids.append(mid)
        words = " ".join(r.choice(WORDS) for _ in range(8))
        text = f"{r.choice(NAMES)} talked about {words}"
        rows.append(dict(text_row, id=mid, content_json='{"Text":' + f'"{text}"' + "}",
                         embedding_blob=vectors[i].astype("<f4").tobytes(),
                         created_at=created(i), updated_at=created(i)))
    for j in range(FACTS + PREFERENCES):
        mid = str(uuid.uuid4())
        if j < FACTS:
            content = ('{"Fact":{"subject":"%s %d","predicate":"likes","object":"%s"}}'
                       % (r.choice(NAMES), j % 50, r.choice(WORDS)))
        else:
            content = ('{"Preference":{"key":"topic%d","value":"%s %d","confidence":0.8}}'
                       % (j, r.choice(WORDS), j))
        rows.append(dict(fact_row, id=mid, content_json=content,
                         created_at=created(EPISODIC + j), updated_at=created(EPISODIC + j)))
    db.executemany(insert, ([row[c] for c in columns] for row in rows))
    db.commit()
    db.close()
    np.save(VECTORS, vectors)
    with open(IDS, "w") as f:
        f.write("\n".join(ids))


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2] * 1e3, s[min(len(s) - 1, int(len(s) * 0.99))] * 1e3


def timed(fn, calls):
    out = []
    for _ in range(calls):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return percentiles(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--rebuild", action="store_true")
    args = ap.parse_args()
    if args.rebuild or not os.path.exists(IDS):
        t = time.perf_counter()
        build()
        print(f"built {DB} in {time.perf_counter() - t:.1f} s")
    vectors = np.load(VECTORS)
    ids = open(IDS).read().split("\n")
    rng = np.random.default_rng(11)
    queries = [rng.standard_normal(DIM, dtype=np.float32) for _ in range(args.calls)]
    query_lists = [q.tolist() for q in queries]

    t = time.perf_counter()
    engine = PyNorvex(DB)
    print(f"open (index fill, {EPISODIC} points): {time.perf_counter() - t:.2f} s")
    t = time.perf_counter()
    first = engine.retrieve(QUERY, LIMIT, embedding=query_lists[0])
    print(f"first retrieve (HNSW graph build): {time.perf_counter() - t:.2f} s, {len(first)} results")

    rows = []
    it = iter(range(10**9))
    rows.append(("retrieve, embedding + terms",
                 timed(lambda: engine.retrieve(QUERY, LIMIT, embedding=query_lists[next(it) % args.calls]), args.calls)))
    rows.append(("retrieve, no embedding, terms", timed(lambda: engine.retrieve(QUERY, LIMIT), args.calls)))
    it2 = iter(range(10**9))
    rows.append(("retrieve, embedding, no terms",
                 timed(lambda: engine.retrieve("and so on", LIMIT, embedding=query_lists[next(it2) % args.calls]), args.calls)))
    rows.append(("retrieve, no embedding, no terms", timed(lambda: engine.retrieve("and so on", LIMIT), args.calls)))

    # Baselines.
    db = sqlite3.connect(DB)
    select = "SELECT id, content_json, embedding_blob, temporal_json, source_json, salience_json FROM memories WHERE id IN (%s)"

    def fetch(found):
        db.execute(select % ",".join("?" * len(found)), found).fetchall()

    normed = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    it3 = iter(range(10**9))

    def numpy_topk():
        q = queries[next(it3) % args.calls]
        sims = normed @ (q / np.linalg.norm(q))
        top = np.argpartition(-sims, 5 * LIMIT)[: 5 * LIMIT]
        top = top[np.argsort(-sims[top])]
        return [ids[i] for i in top]

    rows.append(("numpy brute-force cosine top-50", timed(numpy_topk, min(args.calls, 50))))
    try:
        import hnswlib
    except ImportError:
        hnswlib = None
    if hnswlib:
        index_path = os.path.join(CACHE, "hnswlib.bin")
        index = hnswlib.Index(space="cosine", dim=DIM)
        if os.path.exists(index_path):
            index.load_index(index_path)
        else:
            t = time.perf_counter()
            index.init_index(max_elements=EPISODIC, ef_construction=40, M=16)
            index.set_num_threads(2)
            index.add_items(vectors, np.arange(EPISODIC))
            print(f"hnswlib build: {time.perf_counter() - t:.2f} s")
            index.save_index(index_path)
        index.set_ef(100)
        index.set_num_threads(1)
        it4 = iter(range(10**9))

        def knn():
            labels, _ = index.knn_query(queries[next(it4) % args.calls], k=5 * LIMIT)
            return [ids[i] for i in labels[0]]

        it5 = iter(range(10**9))

        def knn_fetch():
            labels, _ = index.knn_query(queries[next(it5) % args.calls], k=5 * LIMIT)
            fetch([ids[i] for i in labels[0]])

        rows.append(("hnswlib knn_query k=50", timed(knn, args.calls)))
        rows.append(("hnswlib knn k=50 + SQLite fetch of the 50", timed(knn_fetch, args.calls)))
    else:
        print("hnswlib not installed: knn baseline skipped", file=sys.stderr)
    id_lists = [numpy_topk() for _ in range(20)]
    it6 = iter(range(10**9))
    rows.append(("SQLite fetch of 50 ids alone", timed(lambda: fetch(id_lists[next(it6) % 20]), 100)))

    print(f"\n{'measure':48} {'p50 ms':>8} {'p99 ms':>8}")
    for name, (p50, p99) in rows:
        print(f"{name:48} {p50:8.2f} {p99:8.2f}")


if __name__ == "__main__":
    main()
