"""Facts, preferences, people and beliefs through the public API, checked against what the
store holds (read through its export, the same on a file and on a server)."""

import json
import os
import tempfile

import pytest

SOURCE_KEYS = ("identity_id", "chat_id", "thread_id", "message_id")


@pytest.fixture
def engine(store):
    return store.open()


def records(engine, kind):
    """Every stored record of a kind, as the export writes it."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "out.jsonl")
        engine.export(path)
        with open(path, encoding="utf-8") as f:
            return [r for r in map(json.loads, f) if r["kind"] == kind]


def memory(engine, memory_id):
    (m,) = [m for m in records(engine, "memory") if m["id"] == memory_id]
    return m["tier"], m["content"], m["source"], m["salience"]


def test_add_fact_requires_channel_and_stores_a_semantic_fact(engine):
    with pytest.raises(TypeError, match="channel"):
        engine.add_fact("User", "lives_in", "Paris", 0.9)
    fact_id = engine.add_fact("User", "lives_in", "Paris", 0.9, "telegram")
    tier, content, source, salience = memory(engine, fact_id)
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
    assert len(records(engine, "memory")) == 2


def test_add_preference_always_comes_from_system(engine):
    pref_id = engine.add_preference("drink", "tea", 0.7)
    tier, content, source, _ = memory(engine, pref_id)
    assert tier == "semantic"
    assert content == {"Preference": {"key": "drink", "value": "tea", "confidence": 0.7}}
    assert source["channel"] == "system"
    assert all(source[k] is None for k in SOURCE_KEYS)


def test_add_person_resolves_the_same_identity_and_keeps_the_first_name(engine):
    first = engine.add_person("Anna", "slack", "U1")
    assert engine.add_person("Someone Else", "slack", "U1") == first
    assert engine.add_person("Anna", "discord", "U1") != first  # another channel, another person
    people = records(engine, "person")
    assert [p["display_name"] for p in people if p["id"] == first] == ["Anna"]
    assert len(people) == 2


def test_observe_belief_arithmetic_and_history(engine):
    assert engine.observe_belief("rain", True, 0.6) == pytest.approx(0.8, abs=1e-6)
    assert engine.observe_belief(key="rain", supports=False, strength=0.6) == pytest.approx(
        0.5, abs=1e-6
    )
    result = engine.observe_belief("sure", True, 1.0)
    assert isinstance(result, float) and result == pytest.approx(0.999, abs=1e-6)
    (observations,) = [b["observations"] for b in records(engine, "belief") if b["key"] == "rain"]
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
def test_wrong_argument_kinds_name_the_parameter(engine, call, param):
    with pytest.raises(TypeError, match=rf"^argument '{param}': "):
        call(engine)
    # The engine was not called: nothing was written.
    assert records(engine, "memory") == records(engine, "belief") == records(engine, "person") == []
