"""ingest and run_consolidation through the public API. The store is read through its export;
to stage times the file is written with Python's sqlite3 (the API has no clock hooks)."""

import json
import os
import re
import sqlite3
import tempfile
from datetime import datetime, timedelta, timezone

import pytest

from norvex_python import PyNorvex

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


@pytest.fixture
def db(store):
    return store.target


@pytest.fixture
def engine(store):
    return store.open()


def records(engine, kind):
    """Every stored record of a kind, as the export writes it (the same on every backend)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "out.jsonl")
        engine.export(path)
        with open(path, encoding="utf-8") as f:
            return [r for r in map(json.loads, f) if r["kind"] == kind]


def memory(engine, memory_id):
    """The stored record of one memory, its JSON columns decoded."""
    (m,) = [m for m in records(engine, "memory") if m["id"] == memory_id]
    return m


@pytest.mark.parametrize(
    "args, kwargs",
    [(("hello there", "discord"), {}), ((), {"text": "hello there", "channel": "discord"})],
)
def test_ingest_with_the_required_arguments_returns_an_id(engine, args, kwargs):
    memory_id = engine.ingest(*args, **kwargs)
    assert isinstance(memory_id, str)
    assert len(memory_id) == 36 and UUID_RE.fullmatch(memory_id)
    assert [m["id"] for m in records(engine, "memory")] == [memory_id]


def test_greeting_stores_one_episodic_memory_and_nothing_else(engine):
    memory_id = engine.ingest("Good morning!", "discord")
    m = memory(engine, memory_id)
    assert m["tier"] == "episodic"
    assert m["content"] == {"Text": "Good morning!"}
    assert m["salience"]["base_score"] == 0.5
    assert m["salience"]["effective_score"] == 0.5
    assert m["temporal"]["durability"] == "Normal"
    assert m["source"]["channel"] == "discord"
    assert m["source"].get("identity_id") is None
    assert len(records(engine, "memory")) == 1
    assert records(engine, "person") == []


@pytest.mark.parametrize("salience", [1.0, 0.25, 0])
def test_salience_is_stored_unchanged(engine, salience):
    m = memory(engine, engine.ingest("hi", "chat", salience=salience))
    assert m["salience"]["base_score"] == salience
    assert m["salience"]["effective_score"] == salience


def test_user_id_creates_one_person_per_channel_identity(engine):
    first = engine.ingest("hello", "discord", "u42")
    second = engine.ingest("hello again", "discord", user_id="u42")
    people = records(engine, "person")
    assert [p["interaction_count"] for p in people] == [2]
    person_id = people[0]["id"]
    assert memory(engine, first)["source"]["identity_id"] == person_id
    assert memory(engine, second)["source"]["identity_id"] == person_id

    engine.ingest("hello", "slack", "u42")
    assert len(records(engine, "person")) == 2


def test_embedding_argument_is_accepted(engine):
    memory_id = engine.ingest("hello", "chat", None, None, [0.5, 1, 2.25])
    assert memory(engine, memory_id)["embedding"] == [0.5, 1.0, 2.25]
    assert engine.retrieve("hello", 1, embedding=[0.5, 1, 2.25])[0][0] == memory_id


def test_run_consolidation_takes_no_arguments_and_returns_four_ints(engine):
    report = engine.run_consolidation()
    assert report == (0, 0, 0, 0)
    assert all(type(n) is int for n in report)
    with pytest.raises(TypeError):
        engine.run_consolidation(1)
    with pytest.raises(TypeError):
        engine.run_consolidation(force=True)


def test_three_equal_messages_are_promoted(engine):
    episodes = [engine.ingest(t, "chat") for t in ("See you tomorrow", "see you tomorrow",
                                                   "SEE YOU TOMORROW")]
    engine.ingest("see you  tomorrow", "chat")  # other white space: another group
    scanned, promoted, swept, patterns = engine.run_consolidation()
    assert (scanned, promoted, swept, patterns) == (4, 1, 0, 0)
    (semantic,) = [m for m in records(engine, "memory") if m["tier"] == "semantic"]
    assert semantic["content"]["Text"].lower() == "see you tomorrow"
    assert semantic["salience"]["base_score"] == 0.75
    links = [(r["target_id"], r["relation"]) for r in records(engine, "link")
             if r["source_id"] == semantic["id"]]
    assert sorted(links) == sorted((e, "part_of") for e in episodes)


def stage_age(db, memory_id, hours):
    """Moves a memory's last access `hours` into the past, as the decay clock reads it."""
    con = sqlite3.connect(str(db))
    try:
        (temporal,) = con.execute(
            "SELECT temporal_json FROM memories WHERE id = ?", (memory_id,)
        ).fetchone()
        t = json.loads(temporal)
        then = datetime.now(timezone.utc) - timedelta(hours=hours)
        t["last_accessed"] = then.strftime("%Y-%m-%dT%H:%M:%SZ")
        con.execute(
            "UPDATE memories SET temporal_json = ? WHERE id = ?", (json.dumps(t), memory_id)
        )
        con.commit()
    finally:
        con.close()


@pytest.mark.file_only
def test_faded_messages_are_swept(engine, db):
    old = engine.ingest("an old remark", "chat")
    kept = engine.ingest("a newer remark", "chat")
    stage_age(db, old, 500)
    stage_age(db, kept, 400)
    assert engine.run_consolidation() == (1, 0, 1, 0)
    assert [m["id"] for m in records(engine, "memory")] == [kept]
    assert memory(engine, kept)["salience"]["effective_score"] == pytest.approx(0.073, abs=1e-3)
