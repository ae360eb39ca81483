"""Latency of PyNorvex.search on a large file, beside hnswlib knn + a sqlite3 fetch of the
rows and a plain FTS5 BM25 query, in the same run.

The file holds 100,000 episodic messages (384-d embeddings) and 10,000 semantic facts and
preferences, written with sqlite3 in the engine's column format (copied from rows the engine
wrote), so it starts without keyword entries: the first search builds them, which is also
the cost a file made before the keyword index pays once. Message texts draw words from a
Zipf distribution (the first ranks are English function words, then 20,000 made-up words),
10 to 20 words each; queries name a person and two to four content words.

Run against the installed module:  python bench/bench_search_speed.py [--calls N]
Optional: hnswlib (the knn baseline).
"""

import argparse
import os
import random
import shutil
import sqlite3
import time

import numpy as np

from norvex_python import PyNorvex

import memory_file

CACHE = "/tmp/norvex_bench_search"
DB = os.path.join(CACHE, "memory.db")
VECTORS = os.path.join(CACHE, "vectors.npy")
IDS = os.path.join(CACHE, "ids.txt")
EPISODIC, FACTS, PREFERENCES, DIM = 100_000, 8_000, 2_000, 384
LIMIT = 10

NAMES = ["Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy"]
FUNCTION_WORDS = (
    "the and to i a of you it in that is was for on my me we with have be so but just "
    "what this at do not are they like he she your all about get know there if can out "
    "one up had did them then from how when well really think"
).split()


def vocabulary(r):
    syllables = ["ka", "lo", "mi", "ren", "to", "sa", "vel", "dor", "pi", "qua", "zen", "bu",
                 "fi", "gar", "hol", "ny", "or", "ex", "tim", "wu"]
    words = set()
    while len(words) < 20_000:
        words.add("".join(r.choice(syllables) for _ in range(r.randint(2, 4))))
    return FUNCTION_WORDS + sorted(words)


class Zipf:
    def __init__(self, words, r, s=1.0):
        weights = np.array([1.0 / (i + 1) ** s for i in range(len(words))])
        self.cum = np.cumsum(weights / weights.sum())
        self.words, self.r = words, r

    def draw(self, lo=0):
        while True:
            i = int(np.searchsorted(self.cum, self.r.random()))
            if i >= lo:
                return self.words[min(i, len(self.words) - 1)]


def build(db=DB, vectors_path=VECTORS, ids_path=IDS, vectors=None):
    """The store at `db` (by default this benchmark's own); `vectors` replaces the episodes'
    embeddings (by default independent Gaussian vectors)."""
    r = random.Random(7)
    zipf = Zipf(vocabulary(r), r)
    if vectors is None:
        vectors = np.random.default_rng(7).standard_normal((EPISODIC, DIM), dtype=np.float32)
    texts = []
    for _ in range(EPISODIC):
        words = " ".join(zipf.draw() for _ in range(r.randint(10, 20)))
        texts.append(f"{r.choice(NAMES)}: {words}")
    semantic = []
    for j in range(FACTS + PREFERENCES):
        if j < FACTS:
            semantic.append('{"Fact":{"subject":"%s","predicate":"likes","object":"%s"}}'
                            % (r.choice(NAMES), zipf.draw(60)))
        else:
            semantic.append('{"Preference":{"key":"%s","value":"%s","confidence":0.8}}'
                            % (zipf.draw(60), zipf.draw(60)))
    # Written as a build without the keyword index writes it: the first search builds it.
    ids = memory_file.write(db, texts, vectors, semantic, without_keyword_index=True)
    np.save(vectors_path, vectors)
    with open(ids_path, "w") as f:
        f.write("\n".join(ids))


def queries(n):
    r = random.Random(11)
    zipf = Zipf(vocabulary(random.Random(7)), r)
    out = []
    for _ in range(n):
        words = " ".join(zipf.draw(60) for _ in range(r.randint(2, 4)))
        out.append(f"what did {r.choice(NAMES)} say about the {words}?")
    return out


def timed(fn, calls):
    return memory_file.timed(fn, calls, upper=0.95)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--rebuild", action="store_true")
    args = ap.parse_args()
    if args.rebuild or not os.path.exists(IDS):
        t = time.perf_counter()
        build()
        print(f"built {DB} in {time.perf_counter() - t:.1f} s")
    work = os.path.join(CACHE, "run.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(work + suffix):
            os.remove(work + suffix)
    shutil.copy(DB, work)
    vectors = np.load(VECTORS)
    ids = open(IDS).read().split("\n")
    texts = queries(args.calls)
    qv = np.random.default_rng(11).standard_normal((args.calls, DIM), dtype=np.float32)
    qlists = [q.tolist() for q in qv]

    t = time.perf_counter()
    engine = PyNorvex(work)
    print(f"open (vector index fill): {time.perf_counter() - t:.2f} s")
    t = time.perf_counter()
    engine.search(texts[0], LIMIT)
    print(f"first search (keyword index built for {EPISODIC + FACTS + PREFERENCES} rows): "
          f"{time.perf_counter() - t:.2f} s")
    t = time.perf_counter()
    engine.search(texts[0], LIMIT, embedding=qlists[0])
    print(f"first search with an embedding (HNSW graph build): {time.perf_counter() - t:.2f} s")
    person = engine.add_person("Alice", "chat", "alice")

    rows = [
        ("search, embedding", timed(lambda i: engine.search(texts[i], LIMIT, embedding=qlists[i]), args.calls)),
        ("search, no embedding", timed(lambda i: engine.search(texts[i], LIMIT), args.calls)),
        ("search, no embedding, channel filter",
         timed(lambda i: engine.search(texts[i], LIMIT, channel="chat"), args.calls)),
        ("search, no embedding, since filter",
         timed(lambda i: engine.search(texts[i], LIMIT, since="2024-01-01T00:00:00Z"), args.calls)),
        ("search, embedding, tiers=[semantic]",
         timed(lambda i: engine.search(texts[i], LIMIT, embedding=qlists[i], tiers=["semantic"]), args.calls)),
        ("search, only function words",
         timed(lambda i: engine.search("what was it that you had to do then", LIMIT), 50)),
        ("retrieve, embedding (reference)",
         timed(lambda i: engine.retrieve(texts[i], LIMIT, embedding=qlists[i]), args.calls)),
    ]
    del person

    db = sqlite3.connect(work)
    select = ("SELECT id, content_json, embedding_blob, temporal_json, source_json, salience_json "
              "FROM memories WHERE id IN (%s)")

    def fetch(found):
        return db.execute(select % ",".join("?" * len(found)), found).fetchall()

    import re

    def fts(i):
        words = sorted(set(re.findall(r"\w+", texts[i].lower())))
        match = " OR ".join(f'"{w}"' for w in words)
        return db.execute("SELECT rowid, bm25(memories_fts) FROM memories_fts WHERE memories_fts "
                          "MATCH ? ORDER BY rank LIMIT 50", (match,)).fetchall()

    rows.append(("sqlite3 FTS5 BM25 top-50, all query words", timed(fts, args.calls)))
    index = memory_file.hnswlib_index(vectors, os.path.join(CACHE, "hnswlib.bin"))
    if index is not None:
        rows.append(("hnswlib knn_query k=50", timed(lambda i: index.knn_query(qv[i], k=50), args.calls)))

        def knn_fetch(i):
            labels, _ = index.knn_query(qv[i], k=50)
            fetch([ids[j] for j in labels[0]])

        rows.append(("hnswlib knn k=50 + sqlite3 fetch of the 50 rows", timed(knn_fetch, args.calls)))

    del engine
    engine = PyNorvex(work)
    t = time.perf_counter()
    engine.search(texts[0], LIMIT)
    print(f"first search after reopening (every row checked against the keyword index): "
          f"{time.perf_counter() - t:.2f} s")
    print(f"\n| measure | p50 ms | p95 ms |\n|---|---|---|")
    for name, (p50, p95) in rows:
        print(f"| {name} | {p50:.2f} | {p95:.2f} |")


if __name__ == "__main__":
    main()
