"""Single damaged pages of the tables beside the memories: what a writable open then does.

Makes one memory file (messages, beliefs, people with identities, patterns of links), then,
for each of N trials, a copy with one leaf page of `beliefs`, `links`, `people`,
`channel_identities` or `patterns` (seeded choice) overwritten by random bytes, and opens the
copy writable. Per trial: whether the engine stays writable, whether an ingest and a belief
observation then succeed, how many rows of the damaged table read back against the rows on
intact pages, and whether the file passes `PRAGMA integrity_check` after the engine closed.

    python bench/damage_tables.py [--trials 20] [--seed 31]
"""

import argparse
import logging
import random
import sqlite3
import sys
import tempfile
from contextlib import closing
from pathlib import Path

from norvex_python import PyNorvex

TABLES = ("beliefs", "links", "people", "channel_identities", "patterns")


def make_sample(path):
    with PyNorvex(str(path)) as engine:
        engine.ingest_many([
            {"text": f"note {i} on harbour{i % 23} and the tides", "channel": "cli",
             "user_id": str(i % 3)}
            for i in range(600)
        ])
        for i in range(300):
            engine.observe_belief(f"the belief number {i} with a longer key", True, 1.0)
        for i in range(200):
            engine.add_person(f"person {i} with a longer display name", "chat", f"user-{i}")
    with closing(sqlite3.connect(path)) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def leaf_rowids(page, first_page):
    head = 100 if first_page else 0
    if page[head] != 0x0D:
        return set()
    cells = int.from_bytes(page[head + 3:head + 5], "big")
    out = set()
    for i in range(cells):
        at = int.from_bytes(page[head + 8 + 2 * i:head + 10 + 2 * i], "big")
        for _ in range(9):  # payload size
            at += 1
            if page[at - 1] < 0x80:
                break
        value = 0
        for j in range(9):
            b = page[at + j]
            value = (value << 8 | b) if j == 8 else (value << 7 | (b & 0x7F))
            if j == 8 or b < 0x80:
                break
        out.add(value)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--seed", type=int, default=31)
    args = parser.parse_args(argv)
    logging.getLogger("norvex_core").setLevel(logging.ERROR)

    work = Path(tempfile.mkdtemp(prefix="damage-tables-"))
    sample = work / "sample.db"
    make_sample(sample)
    with closing(sqlite3.connect(sample)) as db:
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        leaves = sorted((no, name) for name, no, kind in
                        db.execute("SELECT name, pageno, pagetype FROM dbstat")
                        if name in TABLES and kind == "leaf")
        rows = {t: db.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in TABLES}
    print("sample:", ", ".join(f"{t} {rows[t]} rows" for t in TABLES))
    chosen = random.Random(args.seed).sample(leaves, min(args.trials, len(leaves)))
    totals = dict.fromkeys(
        ("reads", "writable", "ingest", "observe", "integrity", "intact", "read"), 0)
    data = sample.read_bytes()
    for trial, (pageno, table) in enumerate(chosen):
        path = work / f"d{trial}.db"
        start = (pageno - 1) * page_size
        page = data[start:start + page_size]
        damaged = bytearray(data)
        damaged[start:start + page_size] = random.Random(trial).randbytes(page_size)
        path.write_bytes(bytes(damaged))
        intact = rows[table] - len(leaf_rowids(page, pageno == 1))
        result = {"writable": False, "ingest": False, "observe": False}
        read = 0
        with PyNorvex(str(path)) as engine:
            # Every read meets the damage the way a host's first call would.
            reads_ok = True
            for read_call in (lambda: engine.get_beliefs(0.0), engine.list_people,
                              lambda: engine.export(str(work / f"d{trial}.jsonl"))):
                try:
                    read_call()
                except RuntimeError as e:
                    reads_ok = False
                    print(f"trial {trial:2d}: a read failed: {e}")
            result["writable"] = not engine.read_only
            try:
                engine.ingest("written after the damage", "cli", user_id="9")
                result["ingest"] = True
            except RuntimeError:
                pass
            try:
                engine.observe_belief("a belief after the damage", True, 1.0)
                result["observe"] = True
            except RuntimeError:
                pass
        with closing(sqlite3.connect(path)) as db:
            try:
                ok = db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            except sqlite3.DatabaseError:
                ok = False
            try:
                read = db.execute(f"SELECT count(*) FROM {table} NOT INDEXED").fetchone()[0]
            except sqlite3.DatabaseError:
                read = -1
        # What this trial wrote itself: the belief observed, the new sender of the ingest.
        if read > 0 and ((table == "beliefs" and result["observe"]) or
                         (table in ("people", "channel_identities") and result["ingest"])):
            read -= 1
        totals["integrity"] += ok
        totals["reads"] += reads_ok
        totals["intact"] += intact
        totals["read"] += max(read, 0)
        for k in ("writable", "ingest", "observe"):
            totals[k] += result[k]
        print(f"trial {trial:2d}: page {pageno:4d} of {table:18s} "
              f"writable={result['writable']!s:5s} "
              f"ingest={result['ingest']!s:5s} observe={result['observe']!s:5s} "
              f"integrity_ok={ok!s:5s} rows in the file {read}/{intact} on intact pages")
    n = len(chosen)
    print(f"\n{n} trials: reads without error {totals['reads']}/{n}, "
          f"writable {totals['writable']}/{n}, ingest {totals['ingest']}/{n}, "
          f"observe_belief {totals['observe']}/{n}, integrity_check ok {totals['integrity']}/{n}, "
          f"rows on intact pages found in the file itself {totals['read']}/{totals['intact']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
