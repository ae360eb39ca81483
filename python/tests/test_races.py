"""Forgetting a person against everything that writes about them at the same moment: engines
ingesting from the person, consolidation cycles promoting their words, each on a connection
of its own. Whatever the interleaving, nothing of a forgotten person is left afterwards and no
call fails (no deadlock reaches a caller, no cycle trips over episodes deleted under it)."""

import logging
import threading
import time

# How long the engines mix their calls: long enough for many forgets to land in the middle of
# ingests and cycles, short enough for the suite. bench/soak_forget.py runs the long version.
MIX_SECONDS = 2.5
SENDERS = ("ana", "ben", "cy")


def _run_together(workers, stop, engines, seconds):
    """Runs every worker on a thread of its own for `seconds`, then sets `stop`, waits for them
    (a call that never returns fails the test) and closes the engines."""
    threads = [threading.Thread(target=w) for w in workers]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a call never returned"
    for engine in engines:
        engine.close()


def _mix(store, seconds):
    """Ingests from every sender on two engines, runs cycles on a third and forgets whoever
    currently speaks on a fourth, for `seconds`. Returns (forgotten ids, failures)."""
    engines = [store.open() for _ in range(4)]
    stop = threading.Event()
    failures, forgotten = [], []

    def guarded(work):
        def run():
            try:
                while not stop.is_set():
                    work()
            except Exception as e:  # every failure is a finding
                failures.append(repr(e))
        return run

    def ingester(engine, offset):
        n = [offset]

        def step():
            sender = SENDERS[n[0] % len(SENDERS)]
            # Each sender repeats a few lines: the cycle promotes what is said three times.
            engine.ingest(f"{sender} says tea at {n[0] % 4} is fine", "chat", user_id=sender)
            if n[0] % 5 == 0:
                engine.ingest_many([{"text": f"{sender} batch line {n[0] % 3}", "channel": "chat",
                                     "user_id": sender} for _ in range(3)])
            n[0] += 1
        return step

    def cycler():
        engines[2].run_consolidation()

    def forgetter():
        for person in engines[3].list_people():
            engines[3].forget_person(person["id"])
            forgotten.append(person["id"])
        time.sleep(0.02)

    _run_together([guarded(work) for work in
                   (ingester(engines[0], 0), ingester(engines[1], 1), cycler, forgetter)],
                  stop, engines, seconds)
    return forgotten, failures


def test_nothing_of_a_forgotten_person_survives_concurrent_ingest_and_consolidation(store, caplog):
    with caplog.at_level(logging.WARNING, logger="norvex_core"):
        forgotten, failures = _mix(store, MIX_SECONDS)
    assert failures == []
    # The cycles an ingest runs report their failures as warnings only.
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert forgotten, "no forget ran"
    engine = store.open()
    known = {p["id"] for p in engine.list_people()}
    left = {pid: len(engine.list_memories(person_id=pid, limit=1_000_000))
            for pid in set(forgotten) - known}
    assert {pid: n for pid, n in left.items() if n} == {}
    # Every memory names a person that exists (or nobody): none points at a deleted person.
    orphans = [m["id"] for m in engine.list_memories(limit=1_000_000)
               if m["person_id"] is not None and m["person_id"] not in known]
    assert orphans == []


def test_knowledge_filed_for_a_person_never_outlives_their_forget(store):
    """Facts and preferences filed on a person's behalf from two engines while a third forgets
    whoever exists: each call either files for a person still there (and the forget then takes
    it) or is refused naming person_id; nothing is left pointing at a forgotten person."""
    engines = [store.open() for _ in range(3)]
    stop = threading.Event()
    failures, refused, forgotten = [], [], []

    def filer(engine, file):
        def run():
            n = 0
            try:
                while not stop.is_set():
                    people = [p["id"] for p in engine.list_people()]
                    if not people:
                        engine.add_person(f"p{n}", "chat", f"u{n}-{id(engine)}")
                        continue
                    for person in people:
                        try:
                            file(engine, person, n)
                        except RuntimeError as e:
                            if f"argument 'person_id': Person {person}" not in str(e):
                                raise
                            refused.append(person)
                        n += 1
            except Exception as e:  # every other failure is a finding
                failures.append(repr(e))
        return run

    def forgetter():
        try:
            while not stop.is_set():
                for person in engines[2].list_people():
                    engines[2].forget_person(person["id"])
                    forgotten.append(person["id"])
                time.sleep(0.01)
        except Exception as e:
            failures.append(repr(e))

    workers = [
        filer(engines[0], lambda e, p, n: e.add_fact("User", "likes", f"tea {n % 5}", 0.8,
                                                      "chat", person_id=p)),
        filer(engines[1], lambda e, p, n: e.add_preference(f"drink{n % 3}", "tea", 0.7,
                                                            person_id=p)),
        forgetter,
    ]
    _run_together(workers, stop, engines, MIX_SECONDS)
    assert failures == []
    assert forgotten, "no forget ran"

    engine = store.open()
    known = {p["id"] for p in engine.list_people()}
    orphans = [m["id"] for m in engine.list_memories(limit=1_000_000)
               if m["person_id"] is not None and m["person_id"] not in known]
    assert orphans == []
    assert set(refused) <= set(forgotten)
