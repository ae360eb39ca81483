"""What was true when: each fact is valid from when it was said until a newer fact of its person,
subject and predicate was said; `history` lists the chain, and `as_of` reads the store as it
stood at an instant (listing, search and the context document alike)."""

import datetime

import pytest

UTC = datetime.timezone.utc
T1, T2, T3 = (datetime.datetime(2024, m, 1, tzinfo=UTC) for m in (1, 4, 9))
SECOND = datetime.timedelta(seconds=1)
MOVES = [("I live in Lisbon", T1), ("I moved to Porto", T2), ("I live in Berlin", T3)]


@pytest.fixture
def maya(store):
    engine = store.open()
    pid = engine.add_person("Maya", "chat", "maya")
    engine.ingest("I work at Acme", "chat", user_id="maya", timestamp=T1)
    for text, when in MOVES:
        engine.ingest(text, "chat", user_id="maya", timestamp=when)
    yield engine, pid
    engine.close()


def city(engine, pid, as_of):
    """The cities listed, searched and shown in the context as of `as_of`."""
    listed = [m["content"]["object"] for m in engine.list_memories(
        tier="semantic", person_id=pid, as_of=as_of) if m["content"].get("predicate") == "lives_in"]
    found = [s.split(" lives_in ")[1] for _, _, s in engine.search(
        "Maya lives_in", 10, tiers=["semantic"], as_of=as_of) if " lives_in " in s]
    doc = engine.get_context(2000, person_id=pid, as_of=as_of)
    shown = [c for c in ("Lisbon", "Porto", "Berlin") if f"lives_in {c}" in doc]
    assert listed == found == shown, (as_of, listed, found, shown)
    return listed


def test_as_of_answers_exactly_at_each_edge(maya):
    engine, pid = maya
    assert city(engine, pid, T1 - SECOND) == []
    assert city(engine, pid, T1) == ["Lisbon"]
    assert city(engine, pid, T2 - SECOND) == ["Lisbon"]
    assert city(engine, pid, T2) == ["Porto"]
    assert city(engine, pid, T3 - SECOND) == ["Porto"]
    assert city(engine, pid, T3) == ["Berlin"]
    # An instant with another offset is the same instant.
    assert city(engine, pid, "2024-04-01T02:00:00+02:00") == ["Porto"]
    # What was said later is not there either, messages included.
    messages = [m["content"]["text"] for m in engine.list_memories(tier="episodic", as_of=T2)]
    assert messages == ["I moved to Porto", "I live in Lisbon", "I work at Acme"]
    assert "Acme" in engine.get_context(2000, person_id=pid, as_of=T1)


def test_history_is_the_chain_with_its_validity(maya):
    engine, pid = maya
    chain = engine.history(person_id=pid, predicate="lives_in")
    assert [(m["content"]["object"], m["valid_from"], m["valid_until"]) for m in chain] == [
        ("Lisbon", T1, T2), ("Porto", T2, T3), ("Berlin", T3, None)]
    assert [m["superseded_by"] for m in chain] == [chain[1]["id"], chain[2]["id"], None]
    # The same validity on get_memory and list_memories.
    assert engine.get_memory(chain[0]["id"])["valid_until"] == T2
    # A window keeps what was valid at some time in it; a subject narrows to facts.
    assert [m["content"]["object"] for m in engine.history(
        person_id=pid, predicate="LIVES_IN", since=T2 + SECOND, until=T3 - SECOND)] == ["Porto"]
    assert [m["content"]["object"] for m in engine.history(person_id=pid)] == [
        "Acme", "Lisbon", "Porto", "Berlin"]
    assert engine.history(subject="nobody") == []
    with pytest.raises(RuntimeError, match="Not found"):
        engine.history(person_id="00000000-0000-4000-8000-000000000000")


def test_the_partner_section_says_what_changed_lately(store):
    engine = store.open()
    pid = engine.add_person("Maya", "chat", "maya")
    now = datetime.datetime.now(UTC)
    engine.ingest("I live in Lisbon", "chat", user_id="maya", timestamp=now - datetime.timedelta(days=400))
    engine.ingest("I live in Berlin", "chat", user_id="maya", timestamp=now - datetime.timedelta(days=20))
    doc = engine.get_context(2000, person_id=pid)
    since = (now - datetime.timedelta(days=20)).strftime("%Y-%m-%d")
    assert doc.count(f"- Maya lives_in Berlin (since {since}; before: Lisbon)") == 1
    # A change older than the window is not news.
    assert "before: Lisbon" not in engine.get_context(
        2000, person_id=pid, as_of=now + datetime.timedelta(days=100))


def test_facts_without_a_time_are_valid_from_when_stored_and_history_survives_a_merge(store):
    engine = store.open()
    a = engine.add_person("Sam", "chat", "sam")
    b = engine.add_person("Sam W", "mail", "sam@x")
    before = datetime.datetime.now(UTC)
    engine.ingest("I live in Oslo", "chat", user_id="sam")
    engine.ingest("I live in Bergen", "mail", user_id="sam@x", timestamp=T1)
    [oslo] = engine.history(person_id=a)
    assert oslo["valid_from"] >= before - SECOND and oslo["valid_until"] is None
    engine.merge_people(a, b)
    chain = engine.history(person_id=a, predicate="lives_in")
    assert [(m["content"]["object"], m["valid_until"]) for m in chain] == [
        ("Bergen", oslo["valid_from"]), ("Oslo", None)]
