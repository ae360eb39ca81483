"""Large memory files for the latency benchmarks, written with sqlite3 in the engine's own
column format (copied from rows the engine wrote into a scratch file), and the timing helper
they share."""

import os
import sqlite3
import sys
import tempfile
import time
import uuid

import numpy as np

from norvex_python import PyNorvex


def template_rows(dim):
    """Column texts of an episodic message (with a dim-d embedding) and of a fact, as the
    engine writes them."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.db")
        engine = PyNorvex(path)
        text_id = engine.ingest("hello", "chat", None, None, [0.0] * dim)
        fact_id = engine.add_fact("A", "b", "C", 0.8, "chat")
        engine.close()
        db = sqlite3.connect(path)
        db.row_factory = sqlite3.Row
        rows = {i: dict(db.execute("SELECT * FROM memories WHERE id = ?", (i,)).fetchone())
                for i in (text_id, fact_id)}
        db.close()
        return rows[text_id], rows[fact_id]


def write(path, texts, vectors, semantic_contents, without_keyword_index=False):
    """Replaces the file at `path` with one holding an episodic message per text (with the
    vector of the same position) and then a semantic memory per content JSON text, inserted
    in that order with distinct, increasing insert times. Returns the episodic ids in order.
    `without_keyword_index` leaves the file as a build without the keyword index writes it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    for p in (path, path + "-wal", path + "-shm"):
        if os.path.exists(p):
            os.remove(p)
    text_row, fact_row = template_rows(vectors.shape[1])
    PyNorvex(path).close()  # creates the schema
    db = sqlite3.connect(path)
    if without_keyword_index:
        db.execute("DROP TABLE memories_fts")
        db.execute("PRAGMA user_version = 0")
    columns = list(text_row)
    insert = f"INSERT INTO memories ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})"

    def created(i):
        return f"2024-01-01T00:00:00.{i:06d}+00:00"

    ids, rows = [], []
    for i, text in enumerate(texts):
        mid = str(uuid.uuid4())
        ids.append(mid)
        rows.append(dict(text_row, id=mid, content_json='{"Text":"' + text + '"}',
                         embedding_blob=vectors[i].astype("<f4").tobytes(),
                         created_at=created(i), updated_at=created(i)))
    for j, content in enumerate(semantic_contents):
        at = created(len(texts) + j)
        rows.append(dict(fact_row, id=str(uuid.uuid4()), content_json=content,
                         created_at=at, updated_at=at))
    db.executemany(insert, ([row[c] for c in columns] for row in rows))
    db.commit()
    db.close()
    return ids


def percentiles(samples, upper=0.99):
    """Median and the `upper` quantile of durations in seconds, in milliseconds."""
    s = sorted(samples)
    return s[len(s) // 2] * 1e3, s[min(len(s) - 1, int(len(s) * upper))] * 1e3


def timed(fn, calls, upper=0.99):
    """percentiles() of `calls` calls fn(0), fn(1), ..."""
    out = []
    for i in range(calls):
        t = time.perf_counter()
        fn(i)
        out.append(time.perf_counter() - t)
    return percentiles(out, upper)


def hnswlib_index(vectors, path):
    """The hnswlib baseline over `vectors` (M 16, efC 40, ef 100, cosine), saved at `path`
    and loaded from there on later runs; None when hnswlib is not installed."""
    try:
        import hnswlib
    except ImportError:
        print("hnswlib not installed: knn baseline skipped", file=sys.stderr)
        return None
    count, dim = vectors.shape
    index = hnswlib.Index(space="cosine", dim=dim)
    if os.path.exists(path):
        index.load_index(path)
    else:
        t = time.perf_counter()
        index.init_index(max_elements=count, ef_construction=40, M=16)
        index.set_num_threads(2)
        index.add_items(vectors, np.arange(count))
        print(f"hnswlib build: {time.perf_counter() - t:.2f} s")
        index.save_index(path)
    index.set_ef(100)
    index.set_num_threads(1)
    return index
