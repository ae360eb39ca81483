"""ingest and run_consolidation through the public API. The database file is read (and,
to stage times, written) with Python's sqlite3: the API has no clock hooks."""

import json
import re
import sqlite3
from datetime import datetime, timedelta, timezone

import pytest

from norvex_python import PyNorvex

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


@pytest.fixture
def db(tmp_path):
    return tmp_path / "memory.db"


@pytest.fixture
def engine(db):
    return PyNorvex(str(db))


def rows(db, sql, *params):
    con = sqlite3.connect(str(db))
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


def memory(db, memory_id):
    """The stored row of one memory, its JSON columns decoded."""
    ((tier, content, temporal, source, salience),) = rows(
        db,
        "SELECT tier, content_json, temporal_json, source_json, salience_json "
        "FROM memories WHERE id = ?",
        memory_id,
    )
    return {
        "tier": tier,
        "content": json.loads(content),
        "temporal": json.loads(temporal),
        "source": json.loads(source),
        "salience": json.loads(salience),
    }


@pytest.mark.parametrize(
    "args, kwargs",
    [(("hello there", "discord"), {}), ((), {"text": "hello there", "channel": "discord"})],
)
def test_ingest_with_the_required_arguments_returns_an_id(engine, db, args, kwargs):
    memory_id = engine.ingest(*args, **kwargs)
    assert isinstance(memory_id, str)
    assert len(memory_id) == 36 and UUID_RE.fullmatch(memory_id)
    assert rows(db, "SELECT id FROM memories") == [(memory_id,)]


def test_greeting_stores_one_episodic_memory_and_nothing_else(engine, db):
    memory_id = engine.ingest("Good morning!", "discord")
    m = memory(db, memory_id)
    assert m["tier"] == "episodic"
    assert m["content"] == {"Text": "Good morning!"}
    assert m["salience"]["base_score"] == 0.5
    assert m["salience"]["effective_score"] == 0.5
    assert m["temporal"]["durability"] == "Normal"
    assert m["source"]["channel"] == "discord"
    assert m["source"].get("identity_id") is None
    assert rows(db, "SELECT COUNT(*) FROM memories") == [(1,)]
    assert rows(db, "SELECT COUNT(*) FROM people") == [(0,)]


@pytest.mark.parametrize("salience", [2.0, -1.0, 0])
def test_salience_is_stored_unchanged(engine, db, salience):
    m = memory(db, engine.ingest("hi", "chat", salience=salience))
    assert m["salience"]["base_score"] == salience
    assert m["salience"]["effective_score"] == salience


def test_user_id_creates_one_person_per_channel_identity(engine, db):
    first = engine.ingest("hello", "discord", "u42")
    second = engine.ingest("hello again", "discord", user_id="u42")
    people = rows(db, "SELECT id, interaction_count FROM people")
    assert len(people) == 1
    person_id, interactions = people[0]
    assert interactions == 2
    assert memory(db, first)["source"]["identity_id"] == person_id
    assert memory(db, second)["source"]["identity_id"] == person_id

    engine.ingest("hello", "slack", "u42")
    assert rows(db, "SELECT COUNT(*) FROM people") == [(2,)]


def test_embedding_argument_is_accepted(engine, db):
    memory_id = engine.ingest("hello", "chat", None, None, [0.5, 1, 2.25])
    (blob,) = rows(db, "SELECT embedding_blob FROM memories WHERE id = ?", memory_id)[0]
    assert len(blob) == 12
    assert engine.retrieve("hello", 1, embedding=[0.5, 1, 2.25])[0][0] == memory_id


def test_run_consolidation_takes_no_arguments_and_returns_four_ints(engine):
    report = engine.run_consolidation()
    assert report == (0, 0, 0, 0)
    assert all(type(n) is int for n in report)
    with pytest.raises(TypeError):
        engine.run_consolidation(1)
    with pytest.raises(TypeError):
        engine.run_consolidation(force=True)


def test_three_equal_messages_are_promoted(engine, db):
    episodes = [engine.ingest(t, "chat") for t in ("See you tomorrow", "see you tomorrow",
                                                   "SEE YOU TOMORROW")]
    engine.ingest("see you  tomorrow", "chat")  # other white space: another group
    scanned, promoted, swept, patterns = engine.run_consolidation()
    assert (scanned, promoted, swept, patterns) == (4, 1, 0, 0)
    ((sem_id, content, salience),) = rows(
        db, "SELECT id, content_json, salience_json FROM memories WHERE tier = 'semantic'"
    )
    assert json.loads(content)["Text"].lower() == "see you tomorrow"
    assert json.loads(salience)["base_score"] == 0.75
    links = rows(db, "SELECT target_id, relation FROM links WHERE source_id = ?", sem_id)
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


def test_faded_messages_are_swept(engine, db):
    old = engine.ingest("an old remark", "chat")
    kept = engine.ingest("a newer remark", "chat")
    stage_age(db, old, 500)
    stage_age(db, kept, 400)
    assert engine.run_consolidation() == (1, 0, 1, 0)
    assert rows(db, "SELECT id FROM memories") == [(kept,)]
    assert memory(db, kept)["salience"]["effective_score"] == pytest.approx(0.073, abs=1e-3)
