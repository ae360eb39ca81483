"""Managing memories through the Python API, each beside a plain sqlite3 baseline in the same
run: get_memory, list_memories (no filter, tier, channel, person), delete_memory,
forget_person and export.

The file holds --memories chat messages (384-d embeddings) from 50 senders on 4 channels,
ingested through the engine. Baselines read or write the same rows with Python's sqlite3 on a
second connection and decode the JSON columns a caller needs (content, source, salience,
temporal) with json.loads, which is what a host did before these methods existed.

    python bench/bench_manage.py [--memories 20000] [--reps 200]
"""

import argparse
import json
import os
import random
import sqlite3
import statistics
import tempfile
import time

from norvex_python import PyNorvex

DIM = 384
CHANNELS = ["telegram", "slack", "discord", "wechat"]
SELECT = (
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, created_at FROM memories"
)


def decode(row):
    return {
        "id": row[0], "tier": row[1], "content": json.loads(row[2]),
        "temporal": json.loads(row[4]), "source": json.loads(row[5]),
        "salience": json.loads(row[6]), "created_at": row[11],
    }


def timed(fn, reps):
    samples = []
    for i in range(reps):
        t0 = time.perf_counter()
        fn(i)
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples) * 1e3


def report(name, engine_ms, baseline_ms):
    ratio = engine_ms / baseline_ms if baseline_ms else float("nan")
    print(f"{name:<34} {engine_ms:9.3f} ms   sqlite3+json {baseline_ms:9.3f} ms   ratio {ratio:5.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--memories", type=int, default=20000)
    ap.add_argument("--reps", type=int, default=200)
    args = ap.parse_args()
    rng = random.Random(5)
    folder = tempfile.mkdtemp(prefix="norvex-bench-manage-")
    path = os.path.join(folder, "m.db")

    engine = PyNorvex(path)
    t0 = time.perf_counter()
    ids = []
    for i in range(args.memories):
        vec = [rng.uniform(-1, 1) for _ in range(DIM)]
        ids.append(engine.ingest(f"message number {i} about nothing much", CHANNELS[i % 4],
                                 user_id=f"user{i % 50}", embedding=vec))
    print(f"setup: {args.memories} memories ingested in {time.perf_counter() - t0:.1f} s")
    person = engine.list_memories(limit=1)[0]["person_id"]
    raw = sqlite3.connect(path)
    raw.execute("PRAGMA journal_mode=WAL")
    raw.execute("PRAGMA synchronous=NORMAL")  # as the engine's connection

    report("get_memory",
           timed(lambda i: engine.get_memory(ids[rng.randrange(len(ids))]), args.reps),
           timed(lambda i: decode(raw.execute(SELECT + " WHERE id = ?",
                                              (ids[rng.randrange(len(ids))],)).fetchone()),
                 args.reps))
    cases = [
        ("list_memories limit 100", {}, ""),
        ("list_memories tier, limit 100", {"tier": "episodic"}, " WHERE tier = 'episodic'"),
        ("list_memories channel, limit 100", {"channel": "slack"},
         " WHERE json_extract(source_json, '$.channel') = 'slack'"),
        ("list_memories person, limit 100", {"person_id": person},
         f" WHERE json_extract(source_json, '$.identity_id') = '{person}'"),
    ]
    for name, kwargs, where in cases:
        reps = max(args.reps // 10, 5)
        report(name,
               timed(lambda i: engine.list_memories(limit=100, **kwargs), reps),
               timed(lambda i: [decode(r) for r in raw.execute(
                   SELECT + where + " ORDER BY created_at DESC LIMIT 100")], reps))

    victims = rng.sample(ids, 2 * args.reps)
    engine_delete = timed(lambda i: engine.delete_memory(victims[i]), args.reps)

    def raw_delete(i):
        with raw:
            raw.execute("DELETE FROM memories WHERE id = ?", (victims[args.reps + i],))
            raw.execute("DELETE FROM links WHERE source_id = ?1 OR target_id = ?1",
                        (victims[args.reps + i],))

    report("delete_memory (one transaction)", engine_delete, timed(raw_delete, args.reps))

    t0 = time.perf_counter()
    n = engine.forget_person(person)
    forget_ms = (time.perf_counter() - t0) * 1e3
    # Baseline: another sender's rows, people row and identities, in one raw transaction.
    other = engine.list_memories(channel=CHANNELS[1], limit=1)[0]["person_id"]
    t0 = time.perf_counter()
    with raw:
        where = "WHERE json_extract(source_json, '$.identity_id') = ?"
        raw.execute(f"DELETE FROM links WHERE source_id IN (SELECT id FROM memories {where}) "
                    f"OR target_id IN (SELECT id FROM memories {where})", (other, other))
        raw.execute(f"DELETE FROM memories {where}", (other,))
        raw.execute("DELETE FROM channel_identities WHERE person_id = ?", (other,))
        raw.execute("DELETE FROM people WHERE id = ?", (other,))
    base_ms = (time.perf_counter() - t0) * 1e3
    report(f"forget_person ({n} memories)", forget_ms, base_ms)

    out = os.path.join(folder, "export.jsonl")
    t0 = time.perf_counter()
    records = engine.export(out)
    export_ms = (time.perf_counter() - t0) * 1e3
    size = os.path.getsize(out)
    t0 = time.perf_counter()
    with open(os.path.join(folder, "baseline.jsonl"), "w", encoding="utf-8") as f:
        for r in raw.execute(SELECT):
            d = decode(r)
            d["embedding"] = list(memoryview(r[3]).cast("f")) if r[3] is not None else None
            f.write(json.dumps(d) + "\n")
    base_ms = (time.perf_counter() - t0) * 1e3
    report(f"export ({records} records, {size >> 20} MiB)", export_ms, base_ms)
    engine.close()


if __name__ == "__main__":
    main()
