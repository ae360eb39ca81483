"""Facts, preferences, people and beliefs through the public API, checked against what the
database file holds."""

import json
import sqlite3

import pytest

from norvex_python import PyNorvex

SOURCE_KEYS = ("identity_id", "chat_id", "thread_id", "message_id")


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def engine(db):
    return PyNorvex(db)


def row(db, sql, *params):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql, params).fetchone()
    finally:
        con.close()


def memory(db, memory_id):
    tier, content, source, salience = row(
        db,
        "SELECT tier, content_json, source_json, salience_json FROM memories WHERE id = ?",
        memory_id,
    )
    return tier, json.loads(content), json.loads(source), json.loads(salience)


def test_add_fact_requires_channel_and_stores_a_semantic_fact(engine, db):
    with pytest.raises(TypeError, match="channel"):
        engine.add_fact("User", "lives_in", "Paris", 0.9)
    fact_id = engine.add_fact("User", "lives_in", "Paris", 0.9, "telegram")
    tier, content, source, salience = memory(db, fact_id)
    assert tier == "semantic"
    assert content == {"Fact": {"subject": "User", "predicate": "lives_in", "object": "Paris"}}
    assert source["channel"] == "telegram"
    assert all(source[k] is None for k in SOURCE_KEYS)
    assert salience["base_score"] == pytest.approx(0.9) == salience["effective_score"]
    # Keywords work too, and the same fact twice is two memories.
    again = engine.add_fact(
        subject="User", predicate="lives_in", object="Paris", confidence=0.9, channel="tg"
    )
    assert again != fact_id
    assert row(db, "SELECT COUNT(*) FROM memories")[0] == 2


def test_add_preference_always_comes_from_system(engine, db):
    pref_id = engine.add_preference("drink", "tea", 0.7)
    tier, content, source, _ = memory(db, pref_id)
    assert tier == "semantic"
    assert content == {"Preference": {"key": "drink", "value": "tea", "confidence": 0.7}}
    assert source["channel"] == "system"
    assert all(source[k] is None for k in SOURCE_KEYS)


def test_add_person_resolves_the_same_identity_and_keeps_the_first_name(engine, db):
    first = engine.add_person("Anna", "slack", "U1")
    assert engine.add_person("Someone Else", "slack", "U1") == first
    assert engine.add_person("Anna", "discord", "U1") != first  # another channel, another person
    assert row(db, "SELECT display_name FROM people WHERE id = ?", first) == ("Anna",)
    assert row(db, "SELECT COUNT(*) FROM people")[0] == 2


def test_observe_belief_arithmetic_and_history(engine, db):
    assert engine.observe_belief("rain", True, 0.6) == pytest.approx(0.8, abs=1e-6)
    assert engine.observe_belief(key="rain", supports=False, strength=0.6) == pytest.approx(
        0.5, abs=1e-6
    )
    result = engine.observe_belief("sure", True, 1.0)
    assert isinstance(result, float) and result == pytest.approx(0.999, abs=1e-6)
    observations = json.loads(
        row(db, "SELECT observations_json FROM beliefs WHERE key = 'rain'")[0]
    )
    assert len(observations) == 2
    assert observations[0]["prior"] == 0.5
    assert observations[1]["posterior"] == pytest.approx(0.5, abs=1e-6)


def test_get_beliefs_lists_held_then_doubted_beliefs(engine):
    engine.observe_belief("rain", False, 0.8)  # 0.1
    engine.observe_belief("sun", True, 0.8)  # 0.9
    engine.observe_belief("maybe", True, 0.1)  # 0.55: neither way
    beliefs = engine.get_beliefs(0.8)
    assert [key for key, _ in beliefs] == ["sun", "rain"]
    assert all(isinstance(b, tuple) and len(b) == 2 for b in beliefs)
    assert [p for _, p in beliefs] == [pytest.approx(0.9, abs=1e-6), pytest.approx(0.1, abs=1e-6)]
    assert engine.get_beliefs(threshold=0.95) == []


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda e: e.observe_belief("k", 1, 0.5), "supports"),
        (lambda e: e.observe_belief("k", "yes", 0.5), "supports"),
        (lambda e: e.observe_belief("k", True, "strong"), "strength"),
        (lambda e: e.get_beliefs("high"), "threshold"),
        (lambda e: e.add_fact("U", "p", "o", "0.9", "c"), "confidence"),
        (lambda e: e.add_preference("k", "v", "0.9"), "confidence"),
        (lambda e: e.add_fact("U", "p", 3, 0.9, "c"), "object"),
        (lambda e: e.add_person("Anna", None, "U1"), "channel"),
        (lambda e: e.get_context(5.0), "max_tokens"),
        (lambda e: e.get_context(5, channel=7), "channel"),
    ],
)
def test_wrong_argument_kinds_name_the_parameter(engine, db, call, param):
    with pytest.raises(TypeError, match=rf"^argument '{param}': "):
        call(engine)
    # The engine was not called: nothing was written.
    assert row(db, "SELECT COUNT(*) FROM memories")[0] == 0
    assert row(db, "SELECT COUNT(*) FROM beliefs")[0] == 0
    assert row(db, "SELECT COUNT(*) FROM people")[0] == 0
