"""Failures a program can tell apart: every engine error is a NorvexError (a RuntimeError, with
the text it always had), of the class that says what went wrong."""

import uuid

import pytest

import norvex_python
from norvex_python import (Closed, InvalidInput, NorvexError, NotFound, ReadOnly, StorageError)

UNKNOWN = str(uuid.uuid4())


def test_the_classes_are_runtime_errors_in_one_tree():
    for cls in (InvalidInput, NotFound, StorageError, ReadOnly, Closed):
        assert issubclass(cls, NorvexError) and issubclass(cls, RuntimeError), cls
        assert getattr(norvex_python, cls.__name__) is cls
        assert cls.__module__ == "norvex_python"
    assert issubclass(ReadOnly, StorageError)


# (what, call, class, start of the text)
FAILURES = [
    ("malformed id", lambda e, p: e.get_memory("not-a-uuid"), InvalidInput, "Invalid UUID: "),
    ("malformed time", lambda e, p: e.search("x", 5, since="yesterday"), InvalidInput,
     "argument 'since': invalid RFC 3339"),
    ("unknown tier", lambda e, p: e.search("x", 5, tiers=["working"]), InvalidInput,
     "argument 'tiers': unknown tier"),
    ("identity of someone else", lambda e, p: e.link_identity(
        e.add_person("B", "chat", "b"), "chat", "a"), InvalidInput, "Invalid input: "),
    ("unknown person renamed", lambda e, p: e.rename_person(UNKNOWN, "X"), NotFound,
     "Not found: "),
    ("fact of an unknown person", lambda e, p: e.add_fact("a", "b", "c", 0.5, "chat",
                                                                   person_id=UNKNOWN),
     NotFound, "Not found: "),
    ("extractor that fails", None, InvalidInput, "Invalid input: extractor"),
]


@pytest.mark.parametrize("what, call, cls, text", FAILURES, ids=[f[0] for f in FAILURES])
def test_each_failure_raises_its_class_with_its_text(store, what, call, cls, text):
    def broken(_text, _speaker, _channel):
        raise KeyError("boom")

    engine = store.open(extractor=broken) if call is None else store.open()
    person = engine.add_person("A", "chat", "a")
    with pytest.raises(cls) as caught:
        if call is None:
            engine.ingest("hello", "chat")
        else:
            call(engine, person)
    assert str(caught.value).startswith(text), str(caught.value)
    # Exactly one class of the tree says what went wrong.
    others = {InvalidInput, NotFound, StorageError, Closed} - {cls}
    assert not isinstance(caught.value, tuple(others))
    engine.close()


def test_a_write_to_a_read_only_store_is_read_only(store):
    store.open().close()
    engine = store.open(read_only=True)
    writes = [lambda: engine.ingest("hi", "chat"),
              lambda: engine.add_person("A", "chat", "a"),
              lambda: engine.add_fact("a", "b", "c", 0.5, "chat")]
    for write in writes:
        with pytest.raises(ReadOnly, match=r"^Storage error: cannot .* is open read-only \("):
            write()
    assert engine.search("hi", 5) == []  # reading stays open
    engine.close()


def test_a_closed_engine_raises_closed(store):
    engine = store.open()
    engine.close()
    for call in (lambda: engine.search("x", 1), lambda: engine.list_people(),
                 lambda: engine.find_person("chat", "a")):
        with pytest.raises(Closed, match="^the engine is closed$"):
            call()


def test_malformed_arguments_keep_their_python_types(store):
    engine = store.open()
    with pytest.raises(TypeError):
        engine.search(5, 5)
    with pytest.raises(OverflowError):
        engine.search("x", 10**30)
    with pytest.raises(ValueError):
        engine.ingest("x", "chat", timestamp="9999-01-01T00:00:00Z")
    engine.close()
