"""Ingest throughput through the Python API, and one consolidation cycle.

A realistic chat mix (384-d embeddings; most messages chit-chat, about 5 % state a fact or
preference about the user, mostly restating the current value with an occasional change,
about 2 % name a relationship; most messages carry a user id) is ingested into databases
that already hold 0, 10,000 and 100,000 memories. The prefilled files hold the rows ingest
would write for the same mix, written directly, and are cached under /tmp. Baseline: the same episodic rows inserted with bare
SQLite statements in autocommit (python sqlite3, same schema and pragmas).

    python bench/bench_ingest.py [--sizes 0,10000,100000] [--messages 5000]
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import struct
import sys
import tempfile
import time
import uuid
from datetime import datetime, timedelta, timezone

from norvex_python import PyNorvex

DIM = 384
CACHE = os.environ.get("NORVEX_BENCH_CACHE", "/tmp/norvex-bench-ingest")

CHITCHAT_OPENERS = [
    "hey", "ok so", "honestly", "lol", "wait", "hmm", "yeah", "right,", "btw", "anyway,",
    "good point,", "sure,", "haha", "oh no,", "nice,", "cool,", "well,", "so",
]
CHITCHAT_BODIES = [
    "did you see the game last night", "what do you think about the new release",
    "can you summarise the thread above", "the build is green again", "that meeting ran long",
    "send me the link when you have it", "i'll check after lunch", "the weather is great today",
    "we should ship this on friday", "this bug is driving me crazy", "coffee first",
    "remind me what we decided", "any news from the design review", "the demo went well",
    "let's move it to next week", "i pushed a fix for the flaky test", "who owns the dashboard",
    "can we pair on this later", "the docs need an update", "the numbers look off to me",
]
SHORT_REPLIES = ["ok", "thanks!", "lol", "sounds good", "+1", "got it", "yes", "no worries"]
CITIES = ["Paris", "Berlin", "Lisbon", "Oslo", "Madrid", "Prague", "Vienna", "Dublin"]
EMPLOYERS = ["Acme", "Globex", "Initech", "Umbrella", "Hooli", "Vandelay"]
TOOLS = ["vim", "emacs", "tabs", "dark mode", "rust", "python", "postgres", "sqlite"]
LIKES = ["hiking", "chess", "jazz", "cooking", "running", "board games"]
NAMES = ["Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy"]
RELATIONS = [
    "{a} works with {b}", "{a} manages {b}", "{a} is {b}'s sister", "{a} mentors {b}",
    "{a} and {b} are friends", "{a} lives with {b}",
]


class ChatMix:
    """A deterministic stream of (text, channel, user_id, kind); kind is "chat", "fact",
    "pref" or "rel". Facts restate the user's current city or employer; about one statement
    in twelve changes it."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.city = self.rng.choice(CITIES)
        self.employer = self.rng.choice(EMPLOYERS)
        self.users = [f"user{i}" for i in range(40)]
        self.channels = ["discord", "slack", "telegram"]
        self.serial = 0

    def next(self):
        r = self.rng
        self.serial += 1
        channel = r.choice(self.channels)
        user = r.choice(self.users) if r.random() < 0.9 else None
        x = r.random()
        if x < 0.05:
            if r.random() < 0.6:
                if r.random() < 0.08:
                    if r.random() < 0.5:
                        self.city = r.choice([c for c in CITIES if c != self.city])
                    else:
                        self.employer = r.choice([e for e in EMPLOYERS if e != self.employer])
                if r.random() < 0.5:
                    text = r.choice(["I live in {}", "I moved to {}"]).format(self.city)
                else:
                    text = f"I work at {self.employer}"
                return text, channel, user, "fact"
            if r.random() < 0.5:
                return f"I prefer {r.choice(TOOLS)}", channel, user, "pref"
            return f"I like {r.choice(LIKES)}", channel, user, "pref"
        if x < 0.07:
            a, b = r.sample(NAMES, 2)
            return r.choice(RELATIONS).format(a=a, b=b), channel, user, "rel"
        if x < 0.10:
            return r.choice(SHORT_REPLIES), channel, user, "chat"
        text = f"{r.choice(CHITCHAT_OPENERS)} {r.choice(CHITCHAT_BODIES)} #{self.serial}"
        return text, channel, user, "chat"


def embeddings(n, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(n)]


def templates(pool):
    """Rows exactly as ingest writes them (an episodic message, a fact, a preference), read
    back from a scratch engine; the prefill copies them with new ids, texts and times."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.db")
        engine = PyNorvex(path)
        engine.ingest("hello", "chat", None, None, pool[0])
        engine.ingest("I live in Paris", "chat", None, None, None)
        engine.ingest("I prefer vim", "chat", None, None, None)
        del engine
        con = sqlite3.connect(path)
        con.row_factory = sqlite3.Row
        out = {}
        for row in con.execute("SELECT * FROM memories ORDER BY created_at"):
            content = json.loads(row["content_json"])
            kind = next(iter(content)) if isinstance(content, dict) else "Text"
            if row["tier"] == "episodic":
                kind = "episode"
            out.setdefault(kind, dict(row))
        con.close()
    return out


def content_of(kind, text):
    """The knowledge rows ingest would file for one message of the mix (the text rules'
    main cases only)."""
    low = text.lower()
    if kind == "fact":
        for prefix, pred in (("i live in ", "lives_in"), ("i moved to ", "lives_in"),
                             ("i work at ", "works_at")):
            if low.startswith(prefix):
                return [("Fact", {"subject": "User", "predicate": pred,
                                  "object": text[len(prefix):]})]
    if kind == "pref":
        if low.startswith("i prefer "):
            return [("Preference", {"key": "preference", "value": text[9:], "confidence": 0.8})]
        return [("Preference", {"key": "likes", "value": low[7:], "confidence": 0.75})]
    return []


def prefilled(size, pool):
    """Path of a cached database holding `size` episodic messages of the mix (with the facts
    and preferences ingest files for them), written as rows directly: ingesting them would
    take minutes. All rows are fresh (decay has nothing to do in the run's hour)."""
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, f"prefill-{size}.db")
    if size == 0 or os.path.exists(path):
        return path
    tmp = path + ".part"
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(tmp + suffix):
            os.remove(tmp + suffix)
    PyNorvex(tmp)  # schema
    tpl = templates(pool)
    blobs = [struct.pack(f"<{DIM}f", *v) for v in pool]
    mix = ChatMix(seed=1)
    start = datetime.now(timezone.utc) - timedelta(minutes=30)
    cols = list(tpl["episode"].keys())
    sql = f"INSERT INTO memories ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})"
    rows = []
    for i in range(size):
        text, channel, user, kind = mix.next()
        t = start + timedelta(microseconds=100 * len(rows))
        z = t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        col = t.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")
        r = dict(tpl["episode"])
        r.update(id=str(uuid.uuid4()), content_json=json.dumps({"Text": text}),
                 embedding_blob=blobs[i % len(blobs)], created_at=col, updated_at=col)
        temporal = json.loads(r["temporal_json"])
        temporal["ingestion_time"] = temporal["last_accessed"] = z
        r["temporal_json"] = json.dumps(temporal)
        src = json.loads(r["source_json"])
        src["channel"] = channel
        r["source_json"] = json.dumps(src)
        rows.append([r[c] for c in cols])
        for variant, body in content_of(kind, text):
            k = dict(tpl[variant])
            k.update(id=str(uuid.uuid4()), content_json=json.dumps({variant: body}),
                     created_at=col, updated_at=col)
            rows.append([k[c] for c in cols])
    con = sqlite3.connect(tmp)
    with con:
        con.executemany(sql, rows)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    os.replace(tmp, path)
    return path


def fresh_copy(src, workdir, name):
    dst = os.path.join(workdir, name)
    if os.path.exists(src):
        shutil.copyfile(src, dst)
    return dst


def count(path, sql):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql).fetchone()[0]
    finally:
        con.close()


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def run_engine(path, messages, pool):
    engine = PyNorvex(path)
    con = sqlite3.connect(path)
    supersede_sql = "SELECT COUNT(*) FROM links WHERE relation = 'supersedes'"
    times = {"chat": [], "fact": [], "pref": [], "rel": []}
    cycle_times = []
    supersessions = []  # per fact message: (links written, seconds)
    ids = []
    total = 0.0
    for i, (text, channel, user, kind) in enumerate(messages):
        before = con.execute(supersede_sql).fetchone()[0] if kind == "fact" else 0
        emb = pool[i % len(pool)]
        t0 = time.perf_counter_ns()
        ids.append(engine.ingest(text, channel, user, None, emb))
        dt = (time.perf_counter_ns() - t0) / 1e9
        total += dt
        if (i + 1) % 100 == 0:
            cycle_times.append(dt)  # this ingest ran a consolidation cycle
        else:
            times[kind].append(dt)
        if kind == "fact":
            supersessions.append((con.execute(supersede_sql).fetchone()[0] - before, dt))
    con.close()
    del engine
    return times, cycle_times, supersessions, total, ids


def run_baseline(engine_path, ids, workdir, prefill):
    """Bare autocommit inserts of the very rows the engine wrote for these messages, into a
    copy of the same prefilled file."""
    src = sqlite3.connect(engine_path)
    schema = [
        r[0]
        for r in src.execute(
            "SELECT sql FROM sqlite_master WHERE name = 'memories' OR "
            "(type = 'index' AND tbl_name = 'memories' AND sql IS NOT NULL)"
        )
    ]
    cols = ("id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
            "privacy_json, tags_json, metadata_json, links_json, created_at, updated_at")
    rows = []
    for i in range(0, len(ids), 500):
        chunk = ids[i : i + 500]
        q = f"SELECT {cols} FROM memories WHERE id IN ({','.join('?' * len(chunk))})"
        rows.extend(src.execute(q, chunk).fetchall())
    src.close()
    path = fresh_copy(prefill, workdir, "baseline.db")
    if not os.path.exists(prefill) and os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path, isolation_level=None)
    for p in ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-64000",
              "mmap_size=268435456", "temp_store=MEMORY"):
        con.execute(f"PRAGMA {p}")
    for s in schema:
        con.execute(s.replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS", 1)
                    .replace("CREATE INDEX", "CREATE INDEX IF NOT EXISTS", 1))
    sql = f"INSERT INTO memories ({cols}) VALUES ({','.join('?' * 13)})"
    times = []
    for row in rows:
        t0 = time.perf_counter_ns()
        con.execute(sql, row)
        times.append((time.perf_counter_ns() - t0) / 1e9)
    con.close()
    return times


def report_size(size, n_messages, pool, workdir):
    src = prefilled(size, pool)
    path = fresh_copy(src, workdir, f"run-{size}.db")
    stored = count(path, "SELECT COUNT(*) FROM memories") if size else 0
    # The run continues the stream that made the prefill, so facts continue its story.
    mix = ChatMix(seed=1)
    for _ in range(size):
        mix.next()
    messages = [mix.next() for _ in range(n_messages)]
    times, cycles, sups, total, ids = run_engine(path, messages, pool)
    base = run_baseline(path, ids, workdir, src)

    no_fact = times["chat"] + times["pref"] + times["rel"]
    chat = times["chat"]
    facts = times["fact"]
    print(f"\n## {size:,} stored memories before the run ({stored:,} rows), "
          f"{n_messages:,} messages")
    print(f"throughput: {n_messages / total:,.0f} msg/s overall "
          f"(bare inserts: {len(base) / sum(base):,.0f} rows/s, ratio "
          f"{(total / n_messages) / (sum(base) / len(base)):.1f}x per message)")
    print("| kind | n | p50 us | p99 us | mean us |")
    print("|---|---|---|---|---|")

    def row(label, v):
        if v:
            print(f"| {label} | {len(v)} | {pct(v, .5) * 1e6:,.0f} | {pct(v, .99) * 1e6:,.0f} | "
                  f"{statistics.fmean(v) * 1e6:,.0f} |")

    row("chit-chat", chat)
    row("files no fact (chat, pref, rel)", no_fact)
    row("preference", times["pref"])
    row("relationship", times["rel"])
    row("files a fact", facts)
    row("100th (runs a cycle)", cycles)
    row("baseline: bare insert", base)
    if sups:
        links = [n for n, _ in sups]
        plain = [t for n, t in sups if n == 0]
        base_fact = statistics.median(plain) if plain else 0.0
        extra = sum(max(0.0, t - base_fact) for n, t in sups if n > 0)
        print(f"supersessions per fact message: mean {statistics.fmean(links):,.1f}, "
              f"max {max(links):,}, messages with any {sum(1 for n in links if n)}/{len(links)}; "
              f"their extra time {extra:.2f} s = {100 * extra / total:.1f} % of the run")
    return {"size": size, "msg_s": n_messages / total, "no_fact_p50": pct(no_fact, .5)}


def consolidation_bench(workdir, pool):
    """One cycle over 10,000 just-ingested episodic memories, then over 10,000 of them with
    their decay clocks set back so that every factor moves."""
    path = os.path.join(workdir, "cycle.db")
    engine = PyNorvex(path)
    mix = ChatMix(seed=7)
    n = 0
    while n < 9_999:  # stay clear of the automatic cycle at 10,000
        text, channel, user, kind = mix.next()
        if kind == "chat":
            engine.ingest(text, channel, user, None, None)
            n += 1
    t0 = time.perf_counter()
    scanned, promoted, swept, patterns = engine.run_consolidation()
    fresh = time.perf_counter() - t0
    con = sqlite3.connect(path)
    written = con.execute(
        "SELECT COUNT(*) FROM memories WHERE tier = 'episodic' AND updated_at <> created_at"
    ).fetchone()[0]
    t1 = time.perf_counter()
    engine.run_consolidation()
    again = time.perf_counter() - t1
    # Age every episode by 30 hours: every factor moves, so every row is written once.
    con.execute(
        "UPDATE memories SET temporal_json = json_set(temporal_json, '$.last_accessed', "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-30 hours')) WHERE tier = 'episodic'"
    )
    con.commit()
    con.close()
    t2 = time.perf_counter()
    engine.run_consolidation()
    aged = time.perf_counter() - t2
    print(f"\n## one consolidation cycle over {scanned:,} episodic memories")
    print(f"fresh: {fresh * 1e3:.1f} ms (promoted {promoted} groups, swept {swept}, "
          f"decay rows written {written}); again: {again * 1e3:.1f} ms; "
          f"after 30 h (every row decays): {aged * 1e3:.1f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="0,10000,100000")
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--no-cycle", action="store_true")
    args = ap.parse_args()
    pool = embeddings(64, seed=1)
    with tempfile.TemporaryDirectory() as workdir:
        for size in [int(s) for s in args.sizes.split(",")]:
            report_size(size, args.messages, pool, workdir)
        if not args.no_cycle:
            consolidation_bench(workdir, pool)


if __name__ == "__main__":
    main()
