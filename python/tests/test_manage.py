"""Closing and managing memories through the public API: close() and with, get/list/delete/
forget/export against rows staged in a real store (a file, a PostgreSQL schema), and engine
events reaching logging."""

import datetime
import json
import subprocess
import sys
import threading

import pytest

from norvex_python import PyNorvex

E1 = [1.0, 0.0, 0.0, 0.0]
E2 = [0.0, 1.0, 0.0, 0.0]
E3 = [0.0, 0.0, 1.0, 0.0]


@pytest.fixture
def staged(store):
    """A store with two people's messages (with embeddings), a superseded fact, a belief and
    links; closed again so that each test opens it afresh. Returns the store and the ids."""
    with store.open() as engine:
        ids = {
            "maya_1": engine.ingest("Maya says hello", "telegram", user_id="maya", embedding=E1),
            "maya_2": engine.ingest("Maya again", "telegram", user_id="maya", embedding=E2),
            "omar_1": engine.ingest("Omar here", "slack", user_id="omar", embedding=E3),
            "old_fact": engine.add_fact("User", "lives_in", "Porto", 0.9, "telegram"),
            "new_fact": engine.add_fact("User", "lives_in", "Lisbon", 0.9, "telegram"),
        }
        ids["maya"] = engine.add_person("Maya", "telegram", "maya")
        ids["omar"] = engine.add_person("Omar", "slack", "omar")
        engine.observe_belief("likes_tea", True, 0.6)
    link = "INSERT INTO links (source_id, target_id, relation, strength) VALUES ('{}', '{}', {})"
    store.sql(link.format(ids["maya_1"], ids["omar_1"], "'related_to', 0.5"))
    # As the semantic store files a fact that contradicts an older one.
    store.sql(link.format(ids["new_fact"], ids["old_fact"], "'supersedes', 1.0"))
    return store, ids


# ---- close and with -----------------------------------------------------------------------


def test_with_returns_the_engine_and_closes_it(tmp_path):
    with PyNorvex(str(tmp_path / "m.db")) as engine:
        assert isinstance(engine, PyNorvex)
        engine.ingest("hi", "cli")
    with pytest.raises(RuntimeError, match="closed"):
        engine.ingest("again", "cli")
    # An exception inside the block still closes the engine and propagates.
    with pytest.raises(ZeroDivisionError):
        with PyNorvex(str(tmp_path / "m.db")) as second:
            1 / 0
    with pytest.raises(RuntimeError, match="closed"):
        second.list_memories()


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.ingest("x", "cli"),
        lambda e: e.retrieve("x", 1),
        lambda e: e.run_consolidation(),
        lambda e: e.get_memory("67e55044-10b1-426f-9247-bb680e5fe0c8"),
        lambda e: e.list_memories(),
        lambda e: e.export("out.jsonl"),
        lambda e: e.__enter__(),
    ],
)
def test_every_method_after_close_says_the_engine_is_closed(tmp_path, call):
    engine = PyNorvex(str(tmp_path / "m.db"))
    engine.close()
    engine.close()  # twice is fine
    with pytest.raises(RuntimeError, match="the engine is closed"):
        call(engine)


def test_close_while_other_threads_are_inside_calls(tmp_path):
    engine = PyNorvex(str(tmp_path / "m.db"))
    for i in range(300):
        engine.ingest(f"message {i}", "cli", user_id=str(i % 5), embedding=[float(i % 7), 1.0, 2.0])
    started = threading.Barrier(5)
    # Each worker has finished a round, so the close meets calls in flight (outside the
    # interpreter lock, inside the engine): one that freed the engine under them is caught
    # by the sanitizer build of the module (scripts/test.sh).
    running = [threading.Event() for _ in range(4)]
    outcomes = []

    def worker(n):
        started.wait()
        try:
            while True:
                engine.retrieve("message", 5, embedding=[1.0, 1.0, 1.0])
                engine.ingest(f"more {n}", "cli", user_id=str(n))
                engine.get_context(200)
                running[n].set()
        except RuntimeError as e:
            outcomes.append(str(e))
        except BaseException as e:  # anything else is a fault
            outcomes.append(repr(e))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    started.wait()
    for event in running:
        event.wait()
    engine.close()  # waits for the calls in flight; later ones are refused
    for t in threads:
        t.join()
    assert outcomes == ["the engine is closed"] * 4
    # What was written before the close is all there.
    with PyNorvex(str(tmp_path / "m.db")) as again:
        assert len(again.list_memories(limit=10_000)) >= 300


def test_close_from_inside_a_call_of_the_same_engine_is_refused(tmp_path):
    engine = PyNorvex(str(tmp_path / "m.db"))
    errors = []

    class ClosingEmbedding(list):
        def __iter__(self):
            try:
                engine.close()
            except RuntimeError as e:
                errors.append(str(e))
            return super().__iter__()

    engine.ingest("hi", "cli", embedding=ClosingEmbedding([1.0, 2.0]))
    assert errors == ["cannot close the engine from inside one of its own calls"]
    engine.close()


# ---- get, list, delete, forget, export ----------------------------------------------------


def test_get_memory_gives_the_documented_dict(staged):
    store, ids = staged
    with store.open() as engine:
        m = engine.get_memory(ids["maya_1"].upper())  # any UUID text form
        assert m["id"] == ids["maya_1"]
        assert m["tier"] == "episodic"
        assert m["summary"] == "Maya says hello"
        assert m["content"] == {"type": "text", "text": "Maya says hello"}
        assert m["channel"] == "telegram"
        assert m["person_id"] == ids["maya"]  # the sender, resolved to a person
        assert m["created_at"].tzinfo == datetime.timezone.utc
        assert abs(m["created_at"] - datetime.datetime.now(datetime.timezone.utc)).days == 0
        assert m["salience"] == pytest.approx(0.5)
        assert m["superseded_by"] is None
        old = engine.get_memory(ids["old_fact"])
        assert old["content"] == {
            "type": "fact", "subject": "User", "predicate": "lives_in", "object": "Porto"
        }
        assert old["superseded_by"] == ids["new_fact"]
        assert old["person_id"] is None
        assert engine.get_memory("67e55044-10b1-426f-9247-bb680e5fe0c8") is None


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ["new_fact", "old_fact", "omar_1", "maya_2", "maya_1"]),
        ({"limit": 2}, ["new_fact", "old_fact"]),
        ({"limit": 0}, []),
        ({"tier": "episodic"}, ["omar_1", "maya_2", "maya_1"]),
        ({"tier": "semantic", "channel": "telegram"}, ["new_fact", "old_fact"]),
        ({"channel": "slack"}, ["omar_1"]),
        ({"person_id": "maya"}, ["maya_2", "maya_1"]),
        ({"person_id": "maya", "channel": "slack"}, []),
        ({"tier": "procedural"}, []),
    ],
)
def test_list_memories_filters_newest_first(staged, kwargs, expected):
    store, ids = staged
    if "person_id" in kwargs:
        kwargs = dict(kwargs, person_id=ids[kwargs["person_id"]])
    with store.open() as engine:
        listed = [m["id"] for m in engine.list_memories(**kwargs)]
    assert listed == [ids[name] for name in expected]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda e: e.get_memory("nope"), RuntimeError, "Invalid UUID: "),
        (lambda e: e.delete_memory("123"), RuntimeError, "Invalid UUID: "),
        (lambda e: e.forget_person("x" * 36), RuntimeError, "Invalid UUID: "),
        (lambda e: e.list_memories(person_id="nope"), RuntimeError, "Invalid UUID: "),
        (lambda e: e.list_memories(tier="Episodic"), RuntimeError, "Invalid input: tier"),
        (lambda e: e.list_memories(limit=-1), OverflowError, ""),
        (lambda e: e.get_memory(5), TypeError, "argument 'memory_id'"),
        (lambda e: e.export(5), TypeError, "argument 'path'"),
        (lambda e: e.export("/nonexistent-dir/out.jsonl"), RuntimeError, "Storage error: "),
    ],
)
def test_bad_arguments(staged, call, error, text):
    store, _ = staged
    with store.open() as engine:
        with pytest.raises(error, match="^" + text.replace("(", r"\(")):
            call(engine)


def test_delete_removes_the_memory_from_retrieve_and_its_links(staged):
    store, ids = staged
    with store.open() as engine:
        assert engine.retrieve("hello", 1, embedding=E1)[0][0] == ids["maya_1"]
        assert engine.delete_memory(ids["maya_1"]) is True
        assert engine.delete_memory(ids["maya_1"]) is False
        assert engine.get_memory(ids["maya_1"]) is None
        assert ids["maya_1"] not in [r[0] for r in engine.retrieve("hello", 10, embedding=E1)]
    assert store.sql(f"SELECT COUNT(*) FROM links WHERE source_id = '{ids['maya_1']}'") == "0"
    # A fresh engine (index filled from the store) does not find it either.
    with store.open() as engine:
        assert ids["maya_1"] not in [r[0] for r in engine.retrieve("hello", 10, embedding=E1)]


def test_forget_person_removes_them_and_leaves_others_whole(staged):
    store, ids = staged
    with store.open() as engine:
        before_omar = engine.list_memories(person_id=ids["omar"])
        assert engine.forget_person(ids["maya"]) == 2
        assert engine.list_memories(person_id=ids["maya"]) == []
        assert engine.get_memory(ids["maya_2"]) is None
        assert ids["maya_2"] not in [r[0] for r in engine.retrieve("x", 10, embedding=E2)]
        assert engine.list_memories(person_id=ids["omar"]) == before_omar
        # The same channel user id is a new person now; Omar's identity still resolves to him.
        assert engine.add_person("Maya", "telegram", "maya") != ids["maya"]
        assert engine.add_person("Omar", "slack", "omar") == ids["omar"]
        assert engine.forget_person(ids["maya"]) == 0


def test_export_writes_every_record_as_json_lines(staged, tmp_path):
    store, ids = staged
    out = tmp_path / "export.jsonl"
    with store.open() as engine:
        count = engine.export(out)  # os.PathLike accepted
    records = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    assert len(records) == count
    kinds = {}
    for r in records:
        kinds[r["kind"]] = kinds.get(r["kind"], 0) + 1
    assert kinds == {"person": 2, "memory": 5, "link": 2, "belief": 1}
    memory = next(r for r in records if r.get("id") == ids["maya_1"])
    assert memory["content"] == {"Text": "Maya says hello"}  # the stored JSON as it is
    assert memory["embedding"] == E1
    person = next(r for r in records if r.get("id") == ids["maya"])
    assert person["identities"][0]["channel_user_id"] == "maya"


# ---- engine events to logging -------------------------------------------------------------

DAMAGE = "UPDATE memories SET content_json = 'not json' WHERE id = '{}'"


def test_a_skipped_damaged_row_is_logged_as_a_warning(staged, caplog):
    store, ids = staged
    store.sql(DAMAGE.format(ids["omar_1"]))
    with store.open() as engine:
        with caplog.at_level("WARNING", logger="norvex_core"):
            listed = engine.list_memories(tier="episodic")
    assert ids["omar_1"] not in [m["id"] for m in listed]
    records = [r for r in caplog.records if r.name == "norvex_core"]
    assert records and records[0].levelname == "WARNING"
    assert "skipping damaged row" in records[0].getMessage()
    assert records[0].norvex_fields["id"] == ids["omar_1"]
    assert records[0].norvex_fields["column"] == "content_json"
    # Read by id, the same row is an error naming it.
    with store.open() as engine:
        with pytest.raises(RuntimeError, match=f"damaged row {ids['omar_1']} of table memories, "
                                               "column content_json"):
            engine.get_memory(ids["omar_1"])


def test_nothing_reaches_stderr_unless_logging_is_configured(staged):
    store, ids = staged
    store.sql(DAMAGE.format(ids["omar_1"]))
    script = (
        "import sys, json; from norvex_python import PyNorvex\n"
        "e = PyNorvex(sys.argv[1], **json.loads(sys.argv[2])); e.list_memories(); e.close()\n"
    )
    where = [store.target, json.dumps(store.options)]
    quiet = subprocess.run([sys.executable, "-c", script, *where], capture_output=True, text=True)
    assert quiet.returncode == 0 and quiet.stderr == ""
    loud = subprocess.run(
        [sys.executable, "-c", "import logging; logging.basicConfig()\n" + script, *where],
        capture_output=True, text=True,
    )
    assert "WARNING:norvex_core:skipping damaged row" in loud.stderr
