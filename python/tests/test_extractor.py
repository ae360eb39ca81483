"""A host's own reader: PyNorvex(extractor=fn) and ingest(..., facts=[...]). What it finds is
filed as the engine's own findings are (the sender's, superseding their older value, in the
message's transaction); a reader that fails or returns something malformed stores nothing."""

import asyncio

import pytest

from norvex_python import AsyncNorvex


def facts_of(engine):
    """(subject, predicate, object, person_id, current) of every stored fact."""
    return sorted(
        (c["subject"], c["predicate"], c["object"], m["person_id"], m["superseded_by"] is None)
        for m in engine.list_memories(tier="semantic", limit=1000)
        for c in [m["content"]] if c["type"] == "fact")


def prefs_of(engine):
    return sorted((m["content"]["key"], m["content"]["value"])
                  for m in engine.list_memories(tier="semantic", limit=1000)
                  if m["content"]["type"] == "preference")


def reader(text, speaker, channel):
    """A stand-in for a model: reads 'works at X' and 'drinks X' anywhere."""
    out = []
    if " works at " in text:
        out.append(("User", "works_at", text.split(" works at ")[1].rstrip(".")))
    if " drinks " in text:
        out.append({"key": "drink", "value": text.split(" drinks ")[1], "confidence": 0.6})
    assert channel == "chat"
    return out


def test_the_readers_records_are_the_senders_and_supersede_their_older_ones(store):
    engine = store.open(extractor=reader)
    sam = engine.add_person("Sam", "chat", "sam")
    engine.ingest("Sam works at Acme.", "chat", user_id="sam")
    engine.ingest("these days Sam works at Globex", "chat", user_id="sam")
    engine.ingest("Ana drinks mate", "chat", user_id="ana")
    assert facts_of(engine) == [("User", "works_at", "Acme", sam, False),
                                ("User", "works_at", "Globex", sam, True)]
    assert prefs_of(engine) == [("drink", "mate")]
    # The engine's own reading still runs beside the host's.
    engine.ingest("I live in Porto", "chat", user_id="sam")
    assert ("User", "lives_in", "Porto", sam, True) in facts_of(engine)


@pytest.mark.parametrize("returned, message", [
    ("works_at Acme", "must be a list"),
    ([("only one",)], r"extractor .*\[0\]: a tuple holds"),
    ([("User", "works_at", "")], r"\[0\]: object must be a non-empty str"),
    ([("User", "works_at", "Acme", 7)], r"\[0\]: confidence must be from 0 to 1"),
    ([("k", "v"), {"subject": "User"}], r"\[1\]: a dict needs the keys"),
    ([{"key": "k", "value": "v", "why": "x"}], r"\[0\]: unknown key"),
    ([42], r"\[0\]: expected a tuple or a dict"),
])
def test_a_malformed_reader_fails_the_message_and_stores_nothing(store, returned, message):
    engine = store.open(extractor=lambda text, speaker, channel: returned)
    with pytest.raises(RuntimeError, match=message):
        engine.ingest("hello", "chat", user_id="u1")
    with pytest.raises(RuntimeError, match=message):
        engine.ingest_many([{"text": "fine", "channel": "chat"}, {"text": "x", "channel": "chat"}])
    assert engine.list_memories(limit=10) == [] and engine.list_people() == []


def test_a_reader_that_raises_is_named_and_chained(store):
    def broken(text, speaker, channel):
        raise KeyError("model offline")

    engine = store.open(extractor=broken)
    with pytest.raises(RuntimeError, match="extractor .*broken raised KeyError") as raised:
        engine.ingest("hello", "chat")
    assert isinstance(raised.value.__cause__, KeyError)
    assert engine.list_memories(limit=10) == []
    with pytest.raises(TypeError, match="extractor"):
        store.open(extractor="not callable")


def test_records_given_with_a_message(store):
    engine = store.open()
    mid = engine.ingest("met Kim today", "chat", user_id="kim",
                        facts=[("User", "name", "Kim Park", 0.9), ("coffee", "flat white")])
    kim = engine.list_people()[0]["id"]
    assert facts_of(engine) == [("User", "name", "Kim Park", kim, True)]
    assert prefs_of(engine) == [("coffee", "flat white")]
    assert engine.get_memory(mid)["content"]["text"] == "met Kim today"
    with pytest.raises(ValueError, match=r"argument 'facts'\[0\]"):
        engine.ingest("x", "chat", facts=[("a", "b", "c", float("nan"))])
    assert len(engine.list_memories(limit=10)) == 3


def test_async_engine_takes_a_reader(tmp_path):
    async def main():
        async with AsyncNorvex(str(tmp_path / "a.db"), extractor=reader) as engine:
            await engine.ingest("Jo works at Initech", "chat", user_id="jo")
            return await engine.list_memories(tier="semantic")

    [fact] = asyncio.run(main())
    assert fact["content"]["object"] == "Initech"
