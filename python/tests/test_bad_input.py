"""Values refused at the door: every method that would store a score, a confidence, a strength
or a threshold outside [0, 1] (or read with one that is no number), name a person that does
not exist, or restore a line that does not read refuses the call with an error naming the
argument, and leaves the store exactly as it was."""

import json
import math

import pytest

from norvex_python import PyNorvex

GHOST = "00000000-0000-4000-8000-000000000000"


def message(**extra):
    return dict({"text": "hello there", "channel": "chat"}, **extra)


# (argument, call, error type, fragment of the message). `known` is the id of a person the
# store holds before the call.
CASES = [
    ("salience", lambda e, known: e.ingest("hi", "chat", salience=-1.0),
     RuntimeError, "Invalid input: salience must be between 0 and 1, got -1.0"),
    ("salience", lambda e, known: e.ingest("hi", "chat", salience=5),
     RuntimeError, "Invalid input: salience must be between 0 and 1, got 5.0"),
    ("salience", lambda e, known: e.ingest("hi", "chat", salience=1.18e21),
     RuntimeError, "salience must be between 0 and 1, got 1.18e21"),
    ("salience", lambda e, known: e.ingest_many([message(), message(salience=1.5)]),
     RuntimeError, "Invalid input: message 1: salience must be between 0 and 1, got 1.5"),
    ("salience", lambda e, known: e.ingest_many([message(), message(salience=10**400)]),
     OverflowError, "argument 'messages[1].salience': "),
    ("text", lambda e, known: e.ingest_many([message(), message(text="a\ud800b")]),
     ValueError, "argument 'messages[1].text': "),
    ("confidence", lambda e, known: e.add_fact("User", "lives_in", "Oslo", -3, "chat"),
     RuntimeError, "Invalid input: confidence must be between 0 and 1, got -3.0"),
    ("confidence", lambda e, known: e.add_preference("drink", "tea", 7),
     RuntimeError, "Invalid input: confidence must be between 0 and 1, got 7.0"),
    ("strength", lambda e, known: e.observe_belief("rain", True, 5),
     RuntimeError, "Invalid input: strength must be between 0 and 1, got 5.0"),
    ("strength", lambda e, known: e.observe_belief("rain", False, -5),
     RuntimeError, "Invalid input: strength must be between 0 and 1, got -5.0"),
    ("threshold", lambda e, known: e.set_retention(threshold=2),
     RuntimeError, "Invalid input: threshold must be between 0 and 1, got 2.0"),
    ("threshold", lambda e, known: e.set_retention(threshold=-0.5),
     RuntimeError, "Invalid input: threshold must be between 0 and 1, got -0.5"),
    ("threshold", lambda e, known: e.get_beliefs(math.nan),
     RuntimeError, "Invalid input: threshold must be a finite number"),
    ("person_id", lambda e, known: e.add_fact("User", "likes", "x", 0.5, "chat", person_id=GHOST),
     RuntimeError, f"Not found: argument 'person_id': Person {GHOST}"),
    ("person_id", lambda e, known: e.add_preference("food", "rice", 0.5, person_id=GHOST),
     RuntimeError, f"Not found: argument 'person_id': Person {GHOST}"),
    ("person_id", lambda e, known: e.rename_person(GHOST, "Ann"),
     RuntimeError, f"Not found: argument 'person_id': Person {GHOST}"),
    ("person_id", lambda e, known: e.link_identity(GHOST, "chat", "u9"),
     RuntimeError, f"Not found: argument 'person_id': Person {GHOST}"),
    ("keep", lambda e, known: e.merge_people(GHOST, known),
     RuntimeError, f"Not found: argument 'keep': Person {GHOST}"),
    ("other", lambda e, known: e.merge_people(known, GHOST),
     RuntimeError, f"Not found: argument 'other': Person {GHOST}"),
    ("line", lambda e, known: e.restore([json.dumps({"kind": "belief", "id": GHOST, "key": "k",
                                                      "probability": 0.5, "observations": [],
                                                      "last_updated": "2024-01-01T00:00:00Z"}),
                                          "{not json"]),
     RuntimeError, "line 2: "),
]


def state(engine):
    """Everything a refused call could have changed, as the API shows it."""
    return (engine.list_memories(limit=1000), engine.list_people(), engine.get_beliefs(0.0),
            engine.get_retention(), engine.export_state())


@pytest.mark.parametrize("argument, call, error, fragment", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_bad_values_are_refused_naming_the_argument_and_nothing_is_stored(
        store, argument, call, error, fragment):
    engine = store.open()
    known = engine.add_person("Ana", "chat", "u1")
    engine.ingest("what was there before", "chat", "u1")
    before = state(engine)
    with pytest.raises(error) as raised:
        call(engine, known)
    assert fragment in str(raised.value)
    assert argument in str(raised.value)
    assert state(engine) == before
    engine.ingest("still usable", "chat")


@pytest.mark.parametrize("value", [0, 1, 0.0, 1.0, 0.5])
def test_the_ends_of_the_range_are_accepted(store, value):
    engine = store.open()
    memory_id = engine.ingest("hi", "chat", salience=value)
    assert engine.get_memory(memory_id)["salience"] == value
    engine.add_fact("User", "lives_in", "Oslo", value, "chat")
    engine.add_preference("drink", "tea", value)
    engine.observe_belief("rain", True, value)
    engine.set_retention(threshold=value)
    assert engine.get_retention()["threshold"] == value


def test_an_empty_path_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="^Invalid input: db_path must not be empty"):
        PyNorvex("")
    with pytest.raises(RuntimeError, match="db_path"):
        PyNorvex(db_path="", read_only=True)
    # The in-memory database keeps its explicit name.
    with PyNorvex(":memory:") as engine:
        assert engine.get_beliefs(0.5) == []
