"""A memory file with a damaged page: it opens (read-only or not) every time, every row on an
intact page reads, a damaged index is rebuilt by a writable open, a damaged beliefs page costs
only the beliefs, errors name the file, and recover copies what reads into a new file."""

import json
import logging
import random
import sqlite3
from contextlib import closing

import pytest

from norvex_cli.main import main
from norvex_python import PyNorvex, recover

MEMORY_OBJECTS = (
    "memories",
    "sqlite_autoindex_memories_1",
    "idx_memories_tier",
    "idx_memories_created",
    "idx_memories_effective",
    "idx_memories_person",
)


def _varint(page, at):
    """SQLite's big-endian variable-length integer at `at`: (value, next offset)."""
    value = 0
    for i in range(9):
        b = page[at + i]
        if i == 8:
            return (value << 8) | b, at + 9
        value = (value << 7) | (b & 0x7F)
        if b < 0x80:
            return value, at + i + 1
    raise AssertionError("unreachable")


def _rowids_on_leaf(page, first_page):
    """The rowids a table leaf page holds, read from its cells (page 1 starts at byte 100)."""
    head = 100 if first_page else 0
    assert page[head] == 0x0D, "not a table leaf page"
    cells = int.from_bytes(page[head + 3:head + 5], "big")
    rowids = []
    for i in range(cells):
        at = int.from_bytes(page[head + 8 + 2 * i:head + 10 + 2 * i], "big")
        _, at = _varint(page, at)  # payload size
        rowid, _ = _varint(page, at)
        rowids.append(rowid)
    return rowids


@pytest.fixture(scope="module")
def sample_file(tmp_path_factory):
    """A file of 600 messages from 3 senders and 300 beliefs, its journal folded in."""
    path = tmp_path_factory.mktemp("damage") / "m.db"
    with PyNorvex(str(path)) as engine:
        engine.ingest_many([
            {"text": f"note {i} on the topic of harbour{i % 23} and tides", "channel": "cli",
             "user_id": str(i % 3)}
            for i in range(600)
        ])
        for i in range(300):
            engine.observe_belief(f"the belief number {i} with a longer key", True, 1.0)
    with closing(sqlite3.connect(path)) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return path


def _layout(path):
    with closing(sqlite3.connect(path)) as db:
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        pages = db.execute("SELECT name, pageno, pagetype FROM dbstat").fetchall()
        ids = dict(db.execute("SELECT rowid, id FROM memories"))
    return page_size, pages, ids


def _damaged_copy(src, dst, pageno, page_size, seed):
    """`src` copied to `dst` with page `pageno` overwritten by random bytes; returns the page
    as it was."""
    data = bytearray(src.read_bytes())
    start = (pageno - 1) * page_size
    before = bytes(data[start:start + page_size])
    data[start:start + page_size] = random.Random(seed).randbytes(page_size)
    dst.write_bytes(bytes(data))
    return before


def _memory_ids(engine):
    return {m["id"] for m in engine.list_memories(limit=10**6)}


def test_each_single_damaged_page_leaves_the_file_open_and_every_intact_row_readable(
        sample_file, tmp_path, caplog, capsys):
    page_size, pages, ids = _layout(sample_file)
    # Every leaf of the memories table and of its indexes: 20 of them, seeded.
    candidates = sorted((no, name) for name, no, kind in pages
                        if name in MEMORY_OBJECTS and kind == "leaf")
    chosen = random.Random(31).sample(candidates, 20)
    recovered_total = 0
    for trial, (pageno, name) in enumerate(chosen):
        damaged = tmp_path / f"d{trial}.db"
        before = _damaged_copy(sample_file, damaged, pageno, page_size, trial)
        lost = set(_rowids_on_leaf(before, pageno == 1)) if name == "memories" else set()
        intact = {ids[r] for r in ids if r not in lost}
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="norvex_core"):
            with PyNorvex(str(damaged), read_only=True) as engine:
                assert _memory_ids(engine) == intact, (pageno, name)
            with PyNorvex(str(damaged)) as engine:
                assert _memory_ids(engine) == intact, (pageno, name)
                assert engine.search("harbour7", 5)
                # A damaged table is read, not written: the file stays as it is. So is one
                # whose key index is damaged, once a read meets that (it goes only with the
                # table); another index is rebuilt.
                if name != "sqlite_autoindex_memories_1":
                    assert engine.read_only == (name == "memories")
                out = tmp_path / f"d{trial}.jsonl"
                engine.export(str(out))
        exported = [json.loads(line) for line in out.read_text().splitlines()]
        assert {r["id"] for r in exported if r["kind"] == "memory"} == intact
        if lost:  # rows left out are told, naming the file (an index is mended when met)
            assert any(str(damaged) in r.getMessage() for r in caplog.records)

        copy = tmp_path / f"r{trial}.db"
        report = recover(str(damaged), str(copy))
        assert report["memories"]["copied"] == len(intact)
        assert (report["memories"]["unreadable_rowids"] > 0) == bool(lost)
        if lost:
            assert main(["recover", str(damaged), str(tmp_path / f"c{trial}.db")]) == 0
            told = capsys.readouterr().out
            assert f"memories: copied {len(intact)}, unreadable rowids " \
                   f"{min(lost)}-{max(lost)} ({len(lost)} rowids)" in told
        with PyNorvex(str(copy)) as engine:
            assert not engine.read_only
            assert _memory_ids(engine) == intact
            assert len(engine.get_beliefs(0.0)) == 300
            engine.ingest("written after the recovery", "cli")
        with closing(sqlite3.connect(copy)) as db:
            assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        recovered_total += len(intact)
    assert recovered_total >= 0.99 * 20 * len(ids)


def test_a_writable_open_rebuilds_a_damaged_index(sample_file, tmp_path):
    page_size, _, ids = _layout(sample_file)
    with closing(sqlite3.connect(sample_file)) as db:
        # The last leaf of each index in key order: the one the next message's entry goes to.
        last_leaf = dict(db.execute(
            "SELECT name, pageno FROM dbstat WHERE pagetype = 'leaf' AND name IN "
            "('idx_memories_tier', 'idx_memories_created') GROUP BY name HAVING path = max(path)"))
    assert len(last_leaf) == 2
    for name, pageno in sorted(last_leaf.items()):
        damaged = tmp_path / f"{name}.db"
        _damaged_copy(sample_file, damaged, pageno, page_size, 1)
        with PyNorvex(str(damaged)) as engine:
            assert not engine.read_only
            assert len(_memory_ids(engine)) == len(ids)
            engine.ingest("stored after the index was rebuilt", "cli")
        with closing(sqlite3.connect(damaged)) as db:
            # The damaged index's old pages are left unused: nothing else is wrong.
            problems = [r for (r,) in db.execute("PRAGMA integrity_check") if r != "ok"]
            assert all(p.endswith("never used") for p in problems), problems
            assert db.execute("SELECT count(*) FROM memories").fetchone() == (len(ids) + 1,)
        with PyNorvex(str(damaged)) as engine:  # nothing left to mend
            assert not engine.read_only


def test_a_damaged_beliefs_page_costs_only_the_beliefs_on_it(sample_file, tmp_path):
    page_size, pages, ids = _layout(sample_file)
    leaf = min(no for n, no, kind in pages if n == "beliefs" and kind == "leaf")
    damaged = tmp_path / "b.db"
    before = _damaged_copy(sample_file, damaged, leaf, page_size, 2)
    lost = len(_rowids_on_leaf(before, leaf == 1))
    for read_only in (True, False):
        with PyNorvex(str(damaged), read_only=read_only) as engine:
            # The export meets the damage after its people and memories: every record once.
            out = tmp_path / f"b{read_only}.jsonl"
            written = engine.export(str(out))
            records = [json.loads(line) for line in out.read_text().splitlines()]
            assert written == len(records)
            kinds = [r["kind"] for r in records]
            assert kinds.count("memory") == len(ids)
            assert kinds.count("belief") == 300 - lost
            assert len({r.get("id") for r in records if "id" in r}) == len(kinds) - kinds.count("link")
            assert len(engine.get_beliefs(0.0)) == 300 - lost
            assert "## Beliefs" in engine.get_context(4000)
            assert len(_memory_ids(engine)) == len(ids)


@pytest.mark.parametrize("leaf_at", [0, -1])
def test_a_writable_open_rebuilds_a_damaged_beliefs_table_and_keeps_writing(
        sample_file, tmp_path, caplog, leaf_at):
    page_size, pages, ids = _layout(sample_file)
    leaf = sorted(no for n, no, kind in pages if n == "beliefs" and kind == "leaf")[leaf_at]
    with closing(sqlite3.connect(sample_file)) as db:
        beliefs = dict(db.execute("SELECT rowid, key FROM beliefs"))
    damaged = tmp_path / "b.db"
    lost = set(_rowids_on_leaf(_damaged_copy(sample_file, damaged, leaf, page_size, 5),
                               leaf == 1))
    readable = {beliefs[r] for r in beliefs if r not in lost}
    assert lost and readable
    kept = sorted(readable)[0]
    with caplog.at_level(logging.WARNING, logger="norvex_core"):
        with PyNorvex(str(damaged)) as engine:
            first = dict(engine.get_beliefs(0.0))
            assert set(first) == readable
            assert not engine.read_only
            engine.ingest("stored after the beliefs were rebuilt", "cli")
            engine.observe_belief("a belief formed after the rebuild", True, 1.0)
            engine.observe_belief(kept, False, 1.0)
    told = [r.getMessage() for r in caplog.records if "rebuilt" in r.getMessage()]
    assert len(told) == 1, [r.getMessage() for r in caplog.records]
    assert str(damaged) in told[0] and "beliefs" in told[0] and f"{len(lost)}" in told[0]
    with closing(sqlite3.connect(damaged)) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert db.execute("SELECT count(*) FROM beliefs").fetchone() == (len(readable) + 1,)
    with PyNorvex(str(damaged)) as engine:  # nothing left to mend, nothing lost since
        assert not engine.read_only
        after = dict(engine.get_beliefs(0.0))
        assert set(after) == readable | {"a belief formed after the rebuild"}
        assert after[kept] < first[kept]
        assert len(_memory_ids(engine)) == len(ids) + 1


@pytest.mark.parametrize("table, read_only", [
    ("channel_identities", True),  # read from a copy whose foreign key has no parent beside it
    ("channel_identities", False),
    ("people", False),
])
def test_a_damaged_page_of_the_people_tables_leaves_people_listed_and_new_senders_stored(
        sample_file, tmp_path, table, read_only):
    page_size, pages, ids = _layout(sample_file)
    leaf = min(no for n, no, kind in pages if n == table and kind == "leaf")
    damaged = tmp_path / f"{table}.db"
    lost = len(_rowids_on_leaf(_damaged_copy(sample_file, damaged, leaf, page_size, 7),
                               leaf == 1))
    with PyNorvex(str(damaged), read_only=read_only) as engine:
        people = engine.list_people()
        assert len(people) == 3 - (lost if table == "people" else 0)
        assert engine.read_only == read_only
        assert len(_memory_ids(engine)) == len(ids)
        if not read_only:
            engine.ingest("a sender never seen before", "cli", user_id="newcomer")
            assert len(engine.list_people()) == len(people) + 1
    if not read_only:
        with closing(sqlite3.connect(damaged)) as db:
            assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def test_a_damaged_page_of_the_pins_costs_only_the_pins_on_it(tmp_path):
    path = tmp_path / "pins.db"
    with PyNorvex(str(path)) as engine:
        ids = engine.ingest_many([{"text": f"pinned note {i}", "channel": "cli"}
                                  for i in range(400)])
        for memory_id in ids:
            assert engine.pin(memory_id)
    with closing(sqlite3.connect(path)) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    page_size, pages, _ = _layout(path)
    leaves = sorted(no for n, no, kind in pages if n == "memory_retention" and kind == "leaf")
    assert len(leaves) >= 3
    damaged = tmp_path / "d.db"
    page = _damaged_copy(path, damaged, leaves[0], page_size, 8)
    assert page[0] == 0x0A  # a leaf of a table without rowids: one cell a row
    on_page = int.from_bytes(page[3:5], "big")
    with PyNorvex(str(damaged)) as engine:
        assert len(_memory_ids(engine)) == 400
        assert not engine.read_only
    with closing(sqlite3.connect(damaged)) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        # The rows before the damage in key order and the rows after it.
        assert db.execute("SELECT count(*) FROM memory_retention").fetchone() == (400 - on_page,)


def test_damage_that_leaves_nothing_to_read_is_refused_naming_the_file(sample_file, tmp_path):
    page_size, _, _ = _layout(sample_file)
    damaged = tmp_path / "header.db"
    _damaged_copy(sample_file, damaged, 1, page_size, 3)  # the file header and table list
    for call in (lambda: PyNorvex(str(damaged), read_only=True),
                 lambda: recover(str(damaged), str(tmp_path / "out.db"))):
        with pytest.raises(RuntimeError, match=str(damaged)):
            call()
    assert not (tmp_path / "out.db").exists()


def test_recover_never_replaces_a_file_unless_asked(sample_file, tmp_path, capsys):
    source = sample_file.read_bytes()
    beside = sorted(p.name for p in sample_file.parent.iterdir())
    out = tmp_path / "out.db"
    out.write_bytes(b"keep me")
    with pytest.raises(RuntimeError, match="exists"):
        recover(str(sample_file), str(out))
    assert out.read_bytes() == b"keep me"
    with pytest.raises(RuntimeError, match="names the file being recovered"):
        recover(str(sample_file), str(sample_file), overwrite=True)

    assert main(["recover", str(sample_file), str(out)]) == 1
    assert "exists" in capsys.readouterr().err
    assert main(["recover", str(sample_file), str(out), "--overwrite", "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["memories"] == {"copied": 600, "unreadable_rowids": 0, "unreadable_ranges": [],
                                  "stopped_early": False, "unreadable": None}
    with PyNorvex(str(out)) as engine:
        assert len(_memory_ids(engine)) == 600
    # The source is read, never written: its bytes and what lies beside it are as they were.
    assert sample_file.read_bytes() == source
    assert sorted(p.name for p in sample_file.parent.iterdir()) == beside
