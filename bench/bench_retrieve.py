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
import time

import numpy as np

from norvex_python import PyNorvex

import memory_file
from memory_file import timed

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


def build():
    r = random.Random(7)
    vectors = np.random.default_rng(7).standard_normal((EPISODIC, DIM), dtype=np.float32)
    texts = []
    for _ in range(EPISODIC):
        words = " ".join(r.choice(WORDS) for _ in range(8))
        texts.append(f"{r.choice(NAMES)} talked about {words}")
    semantic = []
    for j in range(FACTS + PREFERENCES):
        if j < FACTS:
            semantic.append('{"Fact":{"subject":"%s %d","predicate":"likes","object":"%s"}}'
                            % (r.choice(NAMES), j % 50, r.choice(WORDS)))
        else:
            semantic.append('{"Preference":{"key":"topic%d","value":"%s %d","confidence":0.8}}'
                            % (j, r.choice(WORDS), j))
    ids = memory_file.write(DB, texts, vectors, semantic)
    np.save(VECTORS, vectors)
    with open(IDS, "w") as f:
        f.write("\n".join(ids))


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
    rows.append(("retrieve, embedding + terms",
                 timed(lambda i: engine.retrieve(QUERY, LIMIT, embedding=query_lists[i]), args.calls)))
    rows.append(("retrieve, no embedding, terms", timed(lambda i: engine.retrieve(QUERY, LIMIT), args.calls)))
    rows.append(("retrieve, embedding, no terms",
                 timed(lambda i: engine.retrieve("and so on", LIMIT, embedding=query_lists[i]), args.calls)))
    rows.append(("retrieve, no embedding, no terms", timed(lambda i: engine.retrieve("and so on", LIMIT), args.calls)))

    # Baselines.
    db = sqlite3.connect(DB)
    select = "SELECT id, content_json, embedding_blob, temporal_json, source_json, salience_json FROM memories WHERE id IN (%s)"

    def fetch(found):
        db.execute(select % ",".join("?" * len(found)), found).fetchall()

    normed = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    def numpy_topk(i):
        q = queries[i % args.calls]
        sims = normed @ (q / np.linalg.norm(q))
        top = np.argpartition(-sims, 5 * LIMIT)[: 5 * LIMIT]
        top = top[np.argsort(-sims[top])]
        return [ids[i] for i in top]

    rows.append(("numpy brute-force cosine top-50", timed(numpy_topk, min(args.calls, 50))))
    index = memory_file.hnswlib_index(vectors, os.path.join(CACHE, "hnswlib.bin"))
    if index is not None:
        def knn(i):
            labels, _ = index.knn_query(queries[i], k=5 * LIMIT)
            return [ids[n] for n in labels[0]]

        def knn_fetch(i):
            fetch(knn(i))

        rows.append(("hnswlib knn_query k=50", timed(knn, args.calls)))
        rows.append(("hnswlib knn k=50 + SQLite fetch of the 50", timed(knn_fetch, args.calls)))
    id_lists = [numpy_topk(i) for i in range(20)]
    rows.append(("SQLite fetch of 50 ids alone", timed(lambda i: fetch(id_lists[i % 20]), 100)))

    print(f"\n{'measure':48} {'p50 ms':>8} {'p99 ms':>8}")
    for name, (p50, p99) in rows:
        print(f"{name:48} {p50:8.2f} {p99:8.2f}")


if __name__ == "__main__":
    main()
