"""What must hold when callers are hostile, hosts crash, and several threads or processes share
one memory file: bad numbers refused, people never split, nothing lost, damaged rows skipped."""

import json
import multiprocessing
import random
import sqlite3
import threading
import time

import pytest

from norvex_python import PyNorvex


def unit_vectors(n, dim=64, seed=7):
    rng = random.Random(seed)
    return [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(n)]


def test_other_threads_run_while_the_engine_works(tmp_path):
    engine = PyNorvex(str(tmp_path / "m.db"))
    vectors = unit_vectors(3000)
    for i, v in enumerate(vectors):
        engine.ingest(f"message {i}", "cli", embedding=v)

    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        # The first search past 1000 points builds the vector graph: the spinner keeps
        # stamping meanwhile only if the call lets go of the interpreter lock.
        engine.retrieve("anything", 5, embedding=vectors[0])
        end = time.perf_counter()
    finally:
        stop.set()
        spinner.join()
    inside = [t for t in stamps if start < t < end]
    assert len(inside) >= 5, (len(inside), end - start)


NOT_FINITE = [float("nan"), float("inf"), -float("inf"), 1e39]  # 1e39 overflows a 32-bit float


@pytest.mark.parametrize("value", NOT_FINITE)
@pytest.mark.parametrize(
    "name, call",
    [
        ("salience", lambda e, v: e.ingest("hello", "cli", salience=v)),
        ("confidence", lambda e, v: e.add_fact("User", "lives_in", "Oslo", v, "cli")),
        ("confidence", lambda e, v: e.add_preference("drink", "tea", v)),
        ("strength", lambda e, v: e.observe_belief("likes_tea", True, v)),
    ],
)
def test_non_finite_reals_are_refused_and_nothing_is_stored(tmp_path, name, call, value):
    path = tmp_path / "m.db"
    engine = PyNorvex(str(path))
    with pytest.raises(RuntimeError) as raised:
        call(engine, value)
    assert str(raised.value) == f"Invalid input: {name} must be a finite number"
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM memories").fetchone() == (0,)
        assert db.execute("SELECT COUNT(*) FROM beliefs").fetchone() == (0,)
    assert engine.get_beliefs(0.0) == []


@pytest.mark.parametrize("value", NOT_FINITE)
@pytest.mark.parametrize(
    "call",
    [
        lambda e, v: e.ingest("hello", "cli", embedding=[0.5, v]),
        lambda e, v: e.retrieve("hello", 5, embedding=[v]),
        lambda e, v: e.search("hello", 5, embedding=[0.1, v, 0.2]),
    ],
    ids=["ingest", "retrieve", "search"],
)
def test_embeddings_must_hold_finite_numbers(tmp_path, call, value):
    path = tmp_path / "m.db"
    engine = PyNorvex(str(path))
    with pytest.raises(RuntimeError) as raised:
        call(engine, value)
    assert str(raised.value) == "Invalid input: embedding must hold finite numbers"
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM memories").fetchone() == (0,)
    assert engine.search("hello", 5, embedding=[1.0, 0.0]) == []


def test_an_embedding_of_another_length_is_kept_and_logged_once_per_open(tmp_path, caplog):
    path = str(tmp_path / "m.db")

    def warnings():
        found = [r for r in caplog.records if r.name == "norvex_core" and "length" in r.getMessage()]
        caplog.clear()
        return found

    with caplog.at_level("WARNING", logger="norvex_core"):
        with PyNorvex(path) as engine:
            engine.ingest("empty says nothing of the model", "cli", embedding=[])
            first = engine.ingest("three", "cli", embedding=[1.0, 0.0, 0.0])
            engine.retrieve("three", 5, embedding=[1.0, 0.0, 0.0])
            assert warnings() == []
            second = engine.ingest("two", "cli", embedding=[0.0, 1.0])
            engine.search("two", 5, embedding=[0.0, 1.0])
            (record,) = warnings()
            assert record.norvex_fields == {"argument": "embedding", "length": "2", "file_length": "3"}
            assert {r[0] for r in engine.retrieve("x", 5, embedding=[1.0, 1.0, 0.0])} >= {first, second}
        with sqlite3.connect(path) as db:
            assert db.execute("SELECT value FROM settings WHERE key = 'embedding_length'").fetchall() == [("3",)]
        with PyNorvex(path) as engine:  # a new open warns again, for a query as well
            engine.retrieve("two", 5, embedding=[0.0, 1.0])
            assert len(warnings()) == 1


def test_beliefs_are_listed_once_even_when_both_parts_hold_them(tmp_path):
    engine = PyNorvex(str(tmp_path / "m.db"))
    engine.observe_belief("tea", True, 0.5)  # 0.75
    engine.observe_belief("coffee", False, 0.8)  # 0.1
    engine.observe_belief("cats", True, 0.0)  # 0.5
    assert [k for k, _ in engine.get_beliefs(0.0)] == ["tea", "cats", "coffee"]
    assert [k for k, _ in engine.get_beliefs(0.3)] == ["tea", "cats", "coffee"]
    assert [k for k, _ in engine.get_beliefs(0.8)] == ["coffee"]


def test_a_fault_while_filing_a_person_leaves_nothing_half_written(tmp_path):
    path = tmp_path / "m.db"
    engine = PyNorvex(str(path))
    known = engine.add_person("Maya", "telegram", "42")
    engine.ingest("first", "telegram", user_id="42")
    with sqlite3.connect(path) as db:
        db.execute(
            "CREATE TRIGGER no_new_identities BEFORE INSERT ON channel_identities "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END"
        )
    # A new sender cannot be filed: the message fails and no identity-less person stays.
    with pytest.raises(RuntimeError, match="disk full"):
        engine.ingest("hello", "telegram", user_id="77")
    # A known sender is counted without rewriting the identity rows.
    engine.ingest("second", "telegram", user_id="42")
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT id, interaction_count FROM people").fetchall() == [(known, 2)]
        assert db.execute("SELECT person_id FROM channel_identities").fetchall() == [(known,)]
    assert engine.add_person("Maya", "telegram", "42") == known


def _ingest_as_many_senders(target, options, barrier, rounds, users):
    engine = PyNorvex(target, **options)
    barrier.wait()
    for r in range(rounds):
        for user in users:
            engine.ingest(f"round {r} from {user}", "chat", user_id=user)


def _race(target, options, workers, work):
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(workers)
    procs = [ctx.Process(target=work[0], args=(target, options, barrier, *work[1:]))
             for _ in range(workers)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(timeout=120)
        assert p.exitcode == 0


def test_processes_racing_on_new_senders_share_one_person_each(store):
    engine = store.open()  # the store exists before the race starts
    users = [f"u{i}" for i in range(6)]
    workers, rounds = 4, 15
    _race(store.target, store.options, workers, (_ingest_as_many_senders, rounds, users))
    people = sorted((p["identities"][0]["user_id"], p["interactions"], len(p["identities"]))
                    for p in engine.list_people())
    assert people == [(u, workers * rounds, 1) for u in users]
    assert len(engine.list_memories(limit=10**6)) == workers * rounds * len(users)


def _observe_from_threads(target, options, barrier, threads, calls):
    engine = PyNorvex(target, **options)
    start = threading.Barrier(threads)
    errors = []

    def observe(t):
        start.wait()
        try:
            for i in range(calls):
                engine.observe_belief("likes_tea", (t + i) % 2 == 0, 0.1)
        except Exception as e:  # reported through the exit code below
            errors.append(e)

    barrier.wait()
    pool = [threading.Thread(target=observe, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    if errors:
        raise errors[0]


def test_observations_racing_from_processes_and_threads_are_all_kept(store, tmp_path):
    # The key is new, so the first observations race to create it as well.
    engine = store.open()
    workers, threads, calls = 3, 3, 30
    _race(store.target, store.options, workers, (_observe_from_threads, threads, calls))
    engine.export(str(tmp_path / "out.jsonl"))
    with open(tmp_path / "out.jsonl", encoding="utf-8") as f:
        beliefs = [r for r in map(json.loads, f) if r["kind"] == "belief"]
    assert len(beliefs) == 1
    observations = beliefs[0]["observations"]
    assert len(observations) == workers * threads * calls
    # Each observation starts from the one before it.
    assert all(b["prior"] == a["posterior"] for a, b in zip(observations, observations[1:]))


DAMAGE = [
    "UPDATE memories SET content_json = CAST(content_json AS BLOB) WHERE rowid = 1",
    "UPDATE memories SET embedding_blob = 'not a vector' WHERE rowid = 1",
    "UPDATE memories SET source_json = CAST(x'7b226368616e6e656c223a22ff227d' AS TEXT)",
    "UPDATE beliefs SET probability = 'high'",
    "UPDATE beliefs SET key = CAST(x'6bff' AS TEXT)",
    "UPDATE people SET display_name = CAST(x'4d61ff' AS TEXT)",
    "UPDATE people SET interaction_count = -1",
    "UPDATE people SET interaction_count = 1099511627776",
    "UPDATE channel_identities SET username = x'00ff'",
]


@pytest.mark.parametrize("damage", DAMAGE)
def test_one_damaged_row_leaves_the_engine_usable(tmp_path, damage):
    path = tmp_path / "m.db"
    engine = PyNorvex(str(path))
    vec = [1.0, 0.0, 0.5]
    engine.ingest("I love green tea", "cli", user_id="42", embedding=vec)
    engine.ingest("see you tomorrow", "cli", user_id="42", embedding=vec)
    person = engine.add_person("Maya", "cli", "42")
    engine.observe_belief("likes_tea", True, 0.6)
    del engine
    with sqlite3.connect(path) as db:
        db.execute(damage)

    engine = PyNorvex(str(path))  # the file opens
    engine.ingest("another message", "cli", user_id="42", embedding=vec)
    assert engine.retrieve("tea", 5, embedding=vec)
    engine.get_context(500, person_id=person)
    engine.get_beliefs(0.0)
    engine.run_consolidation()
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM people").fetchone() == (1,)


def test_a_second_engine_finds_new_embeddings_by_vector(tmp_path):
    path = str(tmp_path / "m.db")
    reader, writer = PyNorvex(path), PyNorvex(path)
    for i, v in enumerate(unit_vectors(5, dim=8, seed=1)):
        reader.ingest(f"old {i}", "cli", embedding=v)
    target = unit_vectors(1, dim=8, seed=2)[0]
    new_id = writer.ingest("written by the other engine", "cli", embedding=target)
    assert reader.retrieve("anything", 1, embedding=target)[0][0] == new_id
