"""History brought in with its real times (ingest's timestamp, ingest_many), retention the
host chooses (policy, pins, expiry), and a message racing forget_person from another process."""

import json
import multiprocessing
import sqlite3
import subprocess
import sys
from datetime import date, datetime, timedelta, timezone

import pytest

from norvex_python import PyNorvex

UTC = timezone.utc
NOW = datetime.now(UTC)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")


def count(path, sql):
    with sqlite3.connect(path) as db:
        return db.execute(sql).fetchone()[0]


def age_every_episode(store, hours):
    """Moves every episode's decay clock back, as if it had not been used for `hours`."""
    if store.kind == "file":
        store.sql(
            "UPDATE memories SET temporal_json = json_set(temporal_json, '$.last_accessed', "
            f"strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-{hours} hours')) WHERE tier = 'episodic'"
        )
    else:
        store.sql(
            "UPDATE memories SET temporal_json = jsonb_set(temporal_json::jsonb, "
            "'{last_accessed}', to_jsonb(to_char((now() - interval '%d hours') AT TIME ZONE "
            "'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')))::text WHERE tier = 'episodic'" % hours
        )


# ---- timestamps -------------------------------------------------------------------------

CEST = timezone(timedelta(hours=2))
SAID = datetime(2023, 5, 8, 13, 56, tzinfo=UTC)


@pytest.mark.parametrize(
    "given",
    [
        SAID,
        SAID.astimezone(CEST),  # aware, another offset
        SAID.replace(tzinfo=None),  # naive means UTC
        "2023-05-08T13:56:00Z",
        "2023-05-08T15:56:00+02:00",
    ],
    ids=["utc", "offset", "naive", "rfc3339-z", "rfc3339-offset"],
)
def test_every_accepted_timestamp_dates_the_message(store, given):
    engine = store.open()
    mid = engine.ingest("I live in Lisbon", "chat", timestamp=given)
    assert engine.get_memory(mid)["created_at"] == SAID
    # The fact filed from it carries the same time.
    (fact,) = engine.list_memories(tier="semantic")
    assert fact["created_at"] == SAID


@pytest.mark.parametrize(
    "given, error",
    [
        ("yesterday", RuntimeError),
        ("2023-05-08", RuntimeError),  # a date alone is no instant
        (1683554160, TypeError),
        (date(2023, 5, 8), TypeError),
        # Outside the times the engine stores: refused, never wrapped nor moved.
        (datetime(1, 1, 1), ValueError),
        (datetime(9999, 12, 31, tzinfo=UTC), ValueError),
        ("1500-01-01T00:00:00Z", ValueError),
    ],
)
def test_a_timestamp_that_is_no_instant_is_refused_by_name(store, given, error):
    engine = store.open()
    with pytest.raises(error, match="timestamp"):
        engine.ingest("hello", "chat", timestamp=given)
    assert engine.list_memories() == []


def test_message_time_orders_filters_and_shows(store):
    engine = store.open()
    # Stored out of order; said in March, January, February, and now.
    march = engine.ingest("the march kickoff", "chat", timestamp="2023-03-01T10:00:00Z")
    jan = engine.ingest("the january kickoff", "chat", timestamp="2023-01-01T10:00:00Z")
    feb = engine.ingest("the february kickoff", "chat", timestamp="2023-02-01T10:00:00Z")
    now = engine.ingest("the kickoff today", "chat")
    assert [m["id"] for m in engine.list_memories(tier="episodic")] == [now, march, feb, jan]

    since = {r[0] for r in engine.search("kickoff", 10, since="2023-01-15T00:00:00Z",
                                         until="2023-12-31T00:00:00Z")}
    assert since == {feb, march}

    context = engine.get_context(2000)
    assert "[2023-01-01 10:00] the january kickoff" in context
    # Recency ranks by when it was said: the dated ones are a year old, not fresh.
    assert [r[0] for r in engine.retrieve("the latest kickoff", 2)][0] == now


def test_an_imported_old_message_is_not_forgotten_by_the_next_cycle(store):
    engine = store.open()
    mid = engine.ingest("a message from years ago", "chat", timestamp=NOW - timedelta(days=900))
    engine.run_consolidation()
    assert engine.get_memory(mid) is not None


# ---- ingest_many ------------------------------------------------------------------------

def chat(n, recurring_every=7):
    """n messages, with a reply that recurs (so that the cycles promote it)."""
    out = []
    for i in range(n):
        text = "sounds good" if i % recurring_every == 0 else f"message number {i}"
        out.append({"text": text, "channel": "chat", "user_id": f"u{i % 3}"})
    return out


def test_ingest_many_stores_in_order_and_cycles_as_single_ingests(tmp_path):
    messages = chat(250)
    messages[5]["timestamp"] = "2023-01-01T00:00:00Z"
    messages[6]["embedding"] = [1.0, 0.0, 0.0]
    messages[7]["salience"] = 0.9
    calls = []
    batch = PyNorvex(str(tmp_path / "batch.db"))
    ids = batch.ingest_many(messages, progress=lambda done, total: calls.append((done, total)))
    assert calls == [(100, 250), (200, 250), (250, 250)]
    assert len(ids) == 250 and len(set(ids)) == 250
    assert [batch.get_memory(i)["summary"] for i in ids[:3]] == ["sounds good", "message number 1",
                                                                  "message number 2"]
    assert batch.get_memory(ids[5])["created_at"] == datetime(2023, 1, 1, tzinfo=UTC)
    assert batch.get_memory(ids[7])["salience"] == pytest.approx(0.9)
    assert batch.retrieve("anything", 1, embedding=[1.0, 0.0, 0.0])[0][0] == ids[6]

    single = PyNorvex(str(tmp_path / "single.db"))
    for m in messages:
        single.ingest(**m)
    # Two automatic cycles each way (at 100 and 200), promoting the same groups.
    for sql in ("SELECT COUNT(*) FROM memories WHERE tier = 'semantic'",
                "SELECT COUNT(*) FROM links WHERE relation = 'part_of'",
                "SELECT group_concat(interaction_count) FROM (SELECT interaction_count FROM "
                "people ORDER BY interaction_count)"):
        assert count(str(tmp_path / "batch.db"), sql) == count(str(tmp_path / "single.db"), sql)
    assert count(str(tmp_path / "batch.db"), "SELECT COUNT(*) FROM memories WHERE tier = "
                 "'semantic'") == 2
    # The batch counted its messages: the 300th ingest of this engine runs the next cycle.
    batch.ingest_many(chat(49))
    assert count(str(tmp_path / "batch.db"), "SELECT COUNT(*) FROM memories WHERE tier = "
                 "'semantic'") == 2
    batch.ingest("one more", "chat")
    assert count(str(tmp_path / "batch.db"), "SELECT COUNT(*) FROM memories WHERE tier = "
                 "'semantic'") == 3


class Stop(Exception):
    pass


def refuse_fifth(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON memories WHEN instr(NEW.content_json, "
                   "'number 5') > 0 BEGIN SELECT RAISE(ABORT, 'refused by test'); END")


def stop_at_100(done, total):
    if done == 100:
        raise Stop()


@pytest.mark.parametrize(
    "bad, error, match, prepare, progress",
    [
        ({"salience": "high"}, TypeError, r"messages\[5\]\.salience", None, None),
        ({"embedding": "1, 2"}, TypeError, r"messages\[5\]\.embedding", None, None),
        ({"timestamp": "soon"}, RuntimeError, r"messages\[5\]\.timestamp", None, None),
        ({"colour": "red"}, TypeError, r"messages\[5\]': unexpected key 'colour'", None, None),
        ({"salience": float("nan")}, RuntimeError, "message 5: salience", None, None),
        ({"embedding": [0.5, float("inf")]}, RuntimeError,
         "message 5: embedding must hold finite numbers", None, None),
        ({"timestamp": datetime(3000, 1, 1)}, ValueError,
         r"messages\[5\]\.timestamp': 3000-01-01 00:00:00 lies outside", None, None),
        ({}, RuntimeError, "message 5: refused by test", refuse_fifth, None),
        ({}, Stop, None, None, stop_at_100),
    ],
    ids=["type", "embedding", "timestamp", "key", "not-finite", "embedding-not-finite",
         "timestamp-out-of-range", "refused-by-file", "progress"],
)
def test_ingest_many_is_all_or_nothing(path, bad, error, match, prepare, progress):
    engine = PyNorvex(path)
    if prepare:
        prepare(path)
    messages = chat(150)
    messages[5].update(bad)
    with pytest.raises(error, match=match):
        engine.ingest_many(messages, progress=progress)
    assert count(path, "SELECT COUNT(*) FROM memories") == 0
    assert count(path, "SELECT COUNT(*) FROM people") == 0
    engine.ingest("still usable", "chat")


@pytest.mark.parametrize("size", [0, 1, 99, 100, 250])
def test_ingest_many_reports_every_batch_once_more_before_its_commit(store, size):
    engine = store.open()
    calls, seen_by_others = [], []

    def progress(done, total):
        calls.append((done, total))
        if done == total:  # another connection does not see the batch yet: not committed
            seen_by_others.append(store.sql("SELECT COUNT(*) FROM memories"))

    ids = engine.ingest_many(chat(size), progress=progress)
    assert len(ids) == size
    assert calls == [(n, size) for n in range(100, size, 100)] + [(size, size)]
    assert seen_by_others == ["0"]
    assert store.sql("SELECT COUNT(*) FROM memories WHERE tier = 'episodic'") == str(size)


@pytest.mark.parametrize("size, stop_at", [(1, 1), (99, 99), (100, 100), (250, 250),
                                           (250, 200), (0, 0)])
def test_an_exception_from_progress_undoes_the_batch_and_reaches_the_caller(store, size,
                                                                             stop_at):
    engine = store.open()
    engine.ingest("before", "chat")

    def progress(done, total):
        if done == stop_at:
            raise Stop(done)

    with pytest.raises(Stop):
        engine.ingest_many(chat(size), progress=progress)
    assert [m["summary"] for m in engine.list_memories()] == ["before"]
    assert engine.list_people() == []
    engine.ingest("still usable", "chat")


KILLED_AT_LAST_REPORT = """
import json, os, signal, sys
from norvex_python import PyNorvex
engine = PyNorvex(sys.argv[1], **json.loads(sys.argv[2]))
engine.ingest("before", "chat")

def progress(done, total):
    if done == total:
        os.kill(os.getpid(), signal.SIGKILL)

engine.ingest_many([{"text": f"message {i}", "channel": "chat"} for i in range(int(sys.argv[3]))],
                   progress=progress)
"""


@pytest.mark.parametrize("size", [1, 150])
def test_a_host_killed_at_the_last_report_has_stored_nothing_of_the_batch(store, size):
    done = subprocess.run([sys.executable, "-c", KILLED_AT_LAST_REPORT, store.target,
                           json.dumps(store.options), str(size)], capture_output=True)
    assert done.returncode == -9, done.stderr
    assert [m["summary"] for m in store.open().list_memories()] == ["before"]


def test_ingest_many_refuses_what_is_no_list_of_messages(store):
    engine = store.open()
    for messages in ("text", {"text": "a", "channel": "b"}, 5, ["text"]):
        with pytest.raises(TypeError, match="messages"):
            engine.ingest_many(messages)
    with pytest.raises(TypeError, match=r"missing the key 'channel'"):
        engine.ingest_many([{"text": "a"}])
    with pytest.raises(TypeError):
        engine.ingest_many([], lambda d, t: None)  # progress is keyword-only
    assert engine.ingest_many([]) == []


# ---- retention --------------------------------------------------------------------------

def test_retention_is_recorded_in_the_file(store):
    first, second = store.open(), store.open()
    assert first.get_retention() == {"sweep": True, "threshold": None, "max_age_days": None}
    first.set_retention(sweep=False, threshold=0.1, max_age_days=365)
    assert second.get_retention() == {"sweep": False, "threshold": pytest.approx(0.1),
                                      "max_age_days": 365.0}
    # The second engine's cycle applies it: nothing faded is swept.
    mid = second.ingest("old news", "chat")
    age_every_episode(store, 1000)
    second.run_consolidation()
    assert second.get_memory(mid) is not None
    second.set_retention()
    assert first.get_retention() == {"sweep": True, "threshold": None, "max_age_days": None}
    first.run_consolidation()
    assert first.get_memory(mid) is None
    with pytest.raises(RuntimeError, match="max_age_days"):
        first.set_retention(max_age_days=0)


def test_pinned_and_expired_memories(store):
    engine = store.open()
    pinned = engine.ingest("keep this forever", "chat")
    faded = engine.ingest("let this fade", "chat")
    assert engine.pin(pinned) and not engine.pin("00000000-0000-4000-8000-000000000000")
    age_every_episode(store, 1000)
    engine.run_consolidation()
    assert engine.get_memory(pinned)["salience"] == pytest.approx(0.5)
    assert engine.get_memory(faded) is None

    # An expiring message takes the knowledge filed from it along.
    soon = engine.ingest("I live in Porto", "chat", expires_at=NOW + timedelta(days=1))
    assert engine.get_memory(soon) is not None
    gone = engine.ingest("I work at Initech", "chat", expires_at=NOW - timedelta(seconds=1))
    assert engine.get_memory(gone) is None
    assert "Initech" not in engine.get_context(2000)
    assert not any("Initech" in m["summary"] for m in engine.list_memories())
    assert engine.search("Initech", 5) == []
    # set_expiry moves one memory's date: the fact filed from the message keeps its own.
    assert engine.set_expiry(soon, "2000-01-01T00:00:00Z")
    assert engine.get_memory(soon) is None and "lives_in Porto" in engine.get_context(2000)
    stored = ("SELECT COUNT(*) FROM memories WHERE content_json LIKE '%Porto%' OR "
              "content_json LIKE '%Initech%'")
    assert store.sql(stored) == "4"
    engine.run_consolidation()
    assert store.sql(stored) == "1"  # the Porto fact, due tomorrow
    assert engine.get_memory(pinned) is not None


# ---- forget_person racing an ingest ------------------------------------------------------

def _keep_talking(path, barrier, n):
    engine = PyNorvex(path)
    barrier.wait()
    for i in range(n):
        engine.ingest(f"message {i}", "chat", user_id="u1")


def _keep_forgetting(path, barrier, rounds):
    engine = PyNorvex(path)
    barrier.wait()
    for _ in range(rounds):
        with sqlite3.connect(path) as db:
            row = db.execute("SELECT person_id FROM channel_identities WHERE channel_user_id = "
                             "'u1'").fetchone()
        if row:
            engine.forget_person(row[0])


def test_forget_person_racing_an_ingest_from_another_process(path):
    engine = PyNorvex(path)
    first = engine.ingest("hello", "chat", user_id="u1")
    person = engine.get_memory(first)["person_id"]
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(2)
    procs = [ctx.Process(target=_keep_talking, args=(path, barrier, 400)),
             ctx.Process(target=_keep_forgetting, args=(path, barrier, 60))]
    for p in procs:
        p.start()
    for p in procs:
        p.join(timeout=120)
        assert p.exitcode == 0
    with sqlite3.connect(path) as db:
        orphans = db.execute(
            "SELECT COUNT(*) FROM memories WHERE json_extract(source_json, '$.identity_id') "
            "NOT IN (SELECT id FROM people)").fetchone()[0]
        counted = db.execute("SELECT COALESCE(SUM(interaction_count), 0) FROM people").fetchone()[0]
        kept = db.execute("SELECT COUNT(*) FROM memories WHERE tier = 'episodic' AND "
                          "json_extract(source_json, '$.identity_id') IS NOT NULL").fetchone()[0]
    # Every message left belongs to a person who exists (a message after a forget started a
    # new one), and each person's count is exactly their messages.
    assert orphans == 0
    assert counted == kept
    assert engine.list_memories(person_id=person) == []
    # So one more forget of whoever is left leaves no memory of the sender.
    with sqlite3.connect(path) as db:
        left = [r[0] for r in db.execute("SELECT id FROM people")]
    for pid in left:
        engine.forget_person(pid)
    assert count(path, "SELECT COUNT(*) FROM memories WHERE json_extract(source_json, "
                 "'$.identity_id') IS NOT NULL") == 0
