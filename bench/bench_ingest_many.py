"""Importing history: ingest_many against a bare batched INSERT, ingest with and without a
timestamp, and the dev conversations imported with their session dates.

1. ingest_many: the chat mix of bench_ingest.py (384-d embeddings) imported in batches into a
   copy of the prefilled file holding 10,000 memories, and again without the mix's fact
   statements (whose supersessions dominate). Baseline in the same run: the very rows the
   engine wrote for the episodes, inserted by python sqlite3 with executemany in one
   transaction per batch into another copy of the same file (same schema, indexes and pragmas).
   Wall and CPU time (the process's own, less sensitive to a loaded machine) are both given.
2. ingest with a timestamp against without, alternating calls on one file.
3. The dev conversations (../shared/eval/locomo-dev/) imported one turn per message, the
   speaker as the sender, each turn dated by its session's date and time (plus a minute per
   turn within the session): what is stored after the automatic cycles with sweep=False and
   with the default policy, and what the default keeps once the turns have gone unused for
   1 to 4 weeks (decay clocks set back, one cycle each).

    python bench/bench_ingest_many.py [--messages 10000] [--batch 1000] [--skip-dev]
"""

import argparse
import json
import os
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ingest import ChatMix, embeddings, prefilled  # noqa: E402

from norvex_python import PyNorvex  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEV = os.path.join(ROOT, "..", "shared", "eval", "locomo-dev")
COLS = ("id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
        "privacy_json, tags_json, metadata_json, links_json, created_at, updated_at")
PRAGMAS = ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-64000",
           "mmap_size=268435456", "temp_store=MEMORY")


def copy_of(src, workdir, name):
    """A copy of the prefilled file whose memories were last used now: the cached prefill ages
    between runs, and a run an hour later would otherwise decay (rewrite) all of it at its
    first cycle."""
    dst = os.path.join(workdir, name)
    shutil.copyfile(src, dst)
    with sqlite3.connect(dst) as db:
        db.execute("UPDATE memories SET temporal_json = json_set(temporal_json, "
                   "'$.last_accessed', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))")
    return dst


def mix_messages(n, pool, start_serial, kinds=None):
    mix = ChatMix(seed=1)
    for _ in range(start_serial):
        mix.next()
    out = []
    while len(out) < n:
        text, channel, user, kind = mix.next()
        if kinds and kind not in kinds:
            continue
        m = {"text": text, "channel": channel, "embedding": pool[len(out) % len(pool)]}
        if user is not None:
            m["user_id"] = user
        out.append(m)
    return out


def run_ingest_many(path, messages, batch):
    engine = PyNorvex(path)
    ids = []
    per_batch = []
    t0, c0 = time.perf_counter(), time.process_time()
    for i in range(0, len(messages), batch):
        b0 = time.perf_counter()
        ids.extend(engine.ingest_many(messages[i:i + batch]))
        per_batch.append(time.perf_counter() - b0)
    total, cpu = time.perf_counter() - t0, time.process_time() - c0
    engine.close()
    return ids, total, cpu, per_batch


def run_bare_insert(engine_path, ids, base_path, batch):
    """The episodic rows the engine wrote, inserted again into a copy of the prefilled file."""
    src = sqlite3.connect(engine_path)
    rows = []
    for i in range(0, len(ids), 500):
        chunk = ids[i:i + 500]
        q = f"SELECT {COLS} FROM memories WHERE id IN ({','.join('?' * len(chunk))})"
        found = {r[0]: r for r in src.execute(q, chunk)}
        rows.extend(found[x] for x in chunk)
    src.close()
    con = sqlite3.connect(base_path, isolation_level=None)
    for p in PRAGMAS:
        con.execute(f"PRAGMA {p}")
    sql = f"INSERT INTO memories ({COLS}) VALUES ({','.join('?' * 13)})"
    t0, c0 = time.perf_counter(), time.process_time()
    for i in range(0, len(rows), batch):
        con.execute("BEGIN")
        con.executemany(sql, rows[i:i + batch])
        con.execute("COMMIT")
    total, cpu = time.perf_counter() - t0, time.process_time() - c0
    con.close()
    return total, cpu


def bench_ingest_many(workdir, pool, n, batch, stored=10_000, kinds=None, label="chat mix"):
    """`kinds` keeps only messages of those kinds of the mix (chat, fact, pref, rel)."""
    src = prefilled(stored, pool)
    messages = mix_messages(n, pool, stored, kinds)
    engine_path = copy_of(src, workdir, "many.db")
    ids, total, cpu, per_batch = run_ingest_many(engine_path, messages, batch)
    bare, bare_cpu = run_bare_insert(engine_path, ids, copy_of(src, workdir, "bare.db"), batch)
    print(f"\n## ingest_many: {n:,} messages of the {label} (384-d) in batches of {batch:,}, "
          f"{stored:,} stored before")
    print(f"ingest_many: {n / total:,.0f} msg/s wall, {n / cpu:,.0f} msg/s CPU ({total:.2f} s; "
          f"per batch p50 {statistics.median(per_batch) * 1e3:.0f} ms, "
          f"max {max(per_batch) * 1e3:.0f} ms)")
    print(f"bare batched INSERT of the same {n:,} episode rows: {n / bare:,.0f} rows/s wall, "
          f"{n / bare_cpu:,.0f} rows/s CPU")
    print(f"ratio ingest_many / bare insert: {total / bare:.2f}x wall, {cpu / bare_cpu:.2f}x CPU")
    return n / total, total / bare


def bench_timestamp(workdir, pool, n=2000):
    path = os.path.join(workdir, "ts.db")
    engine = PyNorvex(path)
    for m in mix_messages(500, pool, 0):  # not an empty file
        engine.ingest(**m)
    messages = mix_messages(2 * n, pool, 500)
    said = datetime(2023, 5, 8, 13, 56, tzinfo=timezone.utc)
    plain, dated = [], []
    for i, m in enumerate(messages):
        kwargs = dict(m)
        if i % 2:
            kwargs["timestamp"] = said + timedelta(minutes=i)
        t0 = time.perf_counter_ns()
        engine.ingest(**kwargs)
        dt = (time.perf_counter_ns() - t0) / 1e3
        if (i + 1) % 100 == 0:
            continue  # ran a cycle
        (dated if i % 2 else plain).append(dt)
    engine.close()
    print(f"\n## ingest with and without a timestamp, alternating on one file ({n:,} each)")
    for label, v in (("without", plain), ("with a timestamp (datetime)", dated)):
        print(f"{label}: p50 {statistics.median(v):,.0f} us, mean {statistics.fmean(v):,.0f} us")


def session_time(text):
    """'1:56 pm on 8 May, 2023' as an aware UTC datetime."""
    return datetime.strptime(text.strip(), "%I:%M %p on %d %B, %Y").replace(tzinfo=timezone.utc)


def dev_messages(conversation):
    out = []
    sessions = sorted(
        (int(m.group(1)), k) for k in conversation
        for m in [re.fullmatch(r"session_(\d+)", k)] if m)
    for number, key in sessions:
        start = session_time(conversation[f"session_{number}_date_time"])
        for i, turn in enumerate(conversation[key]):
            out.append({"text": turn["text"], "channel": "locomo", "user_id": turn["speaker"],
                        "timestamp": start + timedelta(minutes=i)})
    return out


def age_episodes(path, hours):
    with sqlite3.connect(path) as db:
        db.execute(
            "UPDATE memories SET temporal_json = json_set(temporal_json, '$.last_accessed', "
            f"strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-{hours} hours')) WHERE tier = 'episodic'")


def episodes(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT COUNT(*) FROM memories WHERE tier = 'episodic'").fetchone()[0]


def bench_dev(workdir):
    files = sorted(f for f in os.listdir(DEV) if f.endswith(".json"))
    print("\n## the dev conversations imported with their session dates")
    print("| conversation | turns | sessions span | msg/s | stored, sweep=False | stored, "
          "default | default after 1 / 2 / 3 / 4 weeks unused |")
    print("|---|---|---|---|---|---|---|")
    for name in files:
        with open(os.path.join(DEV, name), encoding="utf-8") as f:
            conversation = json.load(f)
        messages = dev_messages(conversation)
        span = (messages[-1]["timestamp"] - messages[0]["timestamp"]).days
        kept = {}
        rate = 0.0
        for policy in ("keep", "default"):
            path = os.path.join(workdir, f"dev-{policy}-{name}.db")
            engine = PyNorvex(path)
            if policy == "keep":
                engine.set_retention(sweep=False)
            t0 = time.perf_counter()
            engine.ingest_many(messages)
            rate = len(messages) / (time.perf_counter() - t0)
            kept[policy] = episodes(path)
            if policy == "default":
                later = []
                for weeks in (1, 2, 3, 4):
                    age_episodes(path, weeks * 7 * 24)
                    engine.run_consolidation()
                    later.append(str(episodes(path)))
                kept["later"] = " / ".join(later)
            engine.close()
        print(f"| {name} | {len(messages)} | {span} days | {rate:,.0f} | {kept['keep']} | "
              f"{kept['default']} | {kept['later']} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10_000)
    ap.add_argument("--batch", type=int, default=1_000)
    ap.add_argument("--skip-dev", action="store_true")
    args = ap.parse_args()
    pool = embeddings(64, seed=1)
    with tempfile.TemporaryDirectory() as workdir:
        bench_ingest_many(workdir, pool, args.messages, args.batch)
        bench_ingest_many(workdir, pool, args.messages, args.batch, kinds={"chat", "pref", "rel"},
                          label="chat mix without fact statements")
        bench_timestamp(workdir, pool)
        if not args.skip_dev and os.path.isdir(DEV):
            bench_dev(workdir)


if __name__ == "__main__":
    main()
