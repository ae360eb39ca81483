"""PyNorvex.retrieve through the public API: result shapes and summaries, argument errors,
limits."""

import json
import sqlite3
import uuid

import pytest

from norvex_python import PyNorvex

UINT64_MAX = 2**64 - 1


@pytest.fixture
def db_path(store):
    return store.target


@pytest.fixture
def engine(store):
    return store.open()


@pytest.fixture
def stocked(engine):
    """One message, one fact and one preference; returns (engine, ids by kind)."""
    ids = {
        "text": engine.ingest("a quiet evening at home", "chat"),
        "fact": engine.add_fact("Alice", "lives_in", "Kyoto", 0.9, "chat"),
        "pref": engine.add_preference("drink", "green tea", 0.7),
    }
    return engine, ids


def test_empty_database_gives_an_empty_list(engine):
    assert engine.retrieve("what happened latest with Alice", 10) == []
    assert engine.retrieve("Alice", 10, embedding=[1.0, 0.0]) == []


def test_results_are_tuples_with_summaries(stocked):
    engine, ids = stocked
    results = engine.retrieve("anything", 10)
    assert isinstance(results, list) and len(results) == 3
    for item in results:
        assert type(item) is tuple and len(item) == 3
        assert [type(v) for v in item] == [str, float, str]
        assert str(uuid.UUID(item[0])) == item[0]
    assert [score for _, score, _ in results] == sorted(
        (score for _, score, _ in results), reverse=True
    )
    summaries = {memory_id: summary for memory_id, _, summary in results}
    assert summaries == {
        ids["text"]: "a quiet evening at home",
        ids["fact"]: "Alice lives_in Kyoto",
        ids["pref"]: "drink = green tea",
    }


@pytest.mark.file_only
def test_structural_summaries(db_path, engine):
    """Variants no operation creates, planted by copying a stored row."""
    fact_id = engine.add_fact("Sun", "is", "hot", 0.5, "chat")
    a, b = uuid.uuid4(), uuid.uuid4()
    variants = {
        "rel": {"Relationship": {"person_a": str(a), "person_b": str(b), "relation": 'says "hi"\n'}},
        "pat": {"Pattern": {"trigger": "greet", "actions": ["wave", "smile"], "frequency": 3}},
    }
    db = sqlite3.connect(db_path)
    columns = [row[1] for row in db.execute("PRAGMA table_info(memories)")]
    row = dict(zip(columns, db.execute("SELECT * FROM memories WHERE id = ?", (fact_id,)).fetchone()))
    new_ids = {}
    for name, content in variants.items():
        new_ids[name] = str(uuid.uuid4())
        values = dict(row, id=new_ids[name], content_json=json.dumps(content, separators=(",", ":")))
        db.execute(
            f"INSERT INTO memories ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})",
            [values[c] for c in columns],
        )
    db.commit()
    db.close()

    summaries = {memory_id: summary for memory_id, _, summary in engine.retrieve("x", 10)}
    assert summaries[new_ids["rel"]] == (
        f'Relationship {{ person_a: {a}, person_b: {b}, relation: "says \\"hi\\"\\n" }}'
    )
    assert summaries[new_ids["pat"]] == (
        'Pattern { trigger: "greet", actions: ["wave", "smile"], frequency: 3 }'
    )


def test_person_id_is_parsed_first(stocked):
    engine, _ = stocked
    with pytest.raises(RuntimeError) as err:
        engine.retrieve("x", 10, person_id="not-a-uuid")
    assert str(err.value).startswith("Invalid UUID: ")
    person = uuid.uuid4()
    for form in (str(person).upper(), person.hex, None):
        assert len(engine.retrieve("x", 10, person_id=form)) == 3


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"limit": -1}, OverflowError, None),
        ({"limit": 2**64}, OverflowError, None),
        ({"limit": 10.0}, TypeError, "argument 'limit': "),
        ({"limit": 10, "embedding": "0.1, 0.2"}, TypeError, "argument 'embedding': Can't extract `str` to `Vec`"),
        ({"limit": 10, "channel": 5}, TypeError, "argument 'channel': "),
    ],
)
def test_argument_errors(stocked, kwargs, error, message):
    engine, _ = stocked
    with pytest.raises(error) as err:
        engine.retrieve("x", **kwargs)
    if message:
        assert str(err.value).startswith(message)


def test_limits(stocked):
    engine, ids = stocked
    assert engine.retrieve("x", 0) == []
    assert len(engine.retrieve("x", 1)) == 1
    everything = engine.retrieve("x", UINT64_MAX)
    assert {memory_id for memory_id, _, _ in everything} == set(ids.values())
    assert len(engine.retrieve(query="x", limit=UINT64_MAX, channel="chat", embedding=(1, 0.5))) == 3


@pytest.mark.file_only
def test_retrieve_changes_nothing(db_path, stocked):
    engine, _ = stocked

    def dump():
        db = sqlite3.connect(db_path)
        rows = db.execute("SELECT * FROM memories ORDER BY id").fetchall()
        db.close()
        return rows

    before = dump()
    engine.retrieve("Alice latest", 10, channel="chat", person_id=str(uuid.uuid4()))
    engine.retrieve("what about tea", 10, embedding=[0.3, 0.1])
    assert dump() == before
