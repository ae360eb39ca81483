"""What must hold when callers are hostile, hosts crash, and several threads or processes share
one memory file: bad numbers refused, people never split, nothing lost, damaged rows skipped."""

import random
import sqlite3
import threading
import time

import pytest

from norvex_python import PyNorvex


def unit_vectors(n, dim=64, seed=7):
    rng = random.Random(seed)
    return [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(n)]


def test_other_threads_run_while_the_engine_works(tmp_path):
    engine = PyNorvex(str(tmp_path / "m.db"))
    vectors = unit_vectors(3000)
    for i, v in enumerate(vectors):
        engine.ingest(f"message {i}", "cli", embedding=v)

    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        # The first search past 1000 points builds the vector graph: the spinner keeps
        # stamping meanwhile only if the call lets go of the interpreter lock.
        engine.retrieve("anything", 5, embedding=vectors[0])
        end = time.perf_counter()
    finally:
        stop.set()
        spinner.join()
    inside = [t for t in stamps if start < t < end]
    assert len(inside) >= 5, (len(inside), end - start)


NOT_FINITE = [float("nan"), float("inf"), -float("inf"), 1e39]  # 1e39 overflows a 32-bit float


@pytest.mark.parametrize("value", NOT_FINITE)
@pytest.mark.parametrize(
    "name, call",
    [
        ("salience", lambda e, v: e.ingest("hello", "cli", salience=v)),
        ("confidence", lambda e, v: e.add_fact("User", "lives_in", "Oslo", v, "cli")),
        ("confidence", lambda e, v: e.add_preference("drink", "tea", v)),
        ("strength", lambda e, v: e.observe_belief("likes_tea", True, v)),
    ],
)
def test_non_finite_reals_are_refused_and_nothing_is_stored(tmp_path, name, call, value):
    path = tmp_path / "m.db"
    engine = PyNorvex(str(path))
    with pytest.raises(RuntimeError) as raised:
        call(engine, value)
    assert str(raised.value) == f"Invalid input: {name} must be a finite number"
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM memories").fetchone() == (0,)
        assert db.execute("SELECT COUNT(*) FROM beliefs").fetchone() == (0,)
    assert engine.get_beliefs(0.0) == []


def test_beliefs_are_listed_once_even_when_both_parts_hold_them(tmp_path):
    engine = PyNorvex(str(tmp_path / "m.db"))
    engine.observe_belief("tea", True, 0.5)  # 0.75
    engine.observe_belief("coffee", False, 0.8)  # 0.1
    engine.observe_belief("cats", True, 0.0)  # 0.5
    assert [k for k, _ in engine.get_beliefs(0.0)] == ["tea", "cats", "coffee"]
    assert [k for k, _ in engine.get_beliefs(0.3)] == ["tea", "cats", "coffee"]
    assert [k for k, _ in engine.get_beliefs(0.8)] == ["coffee"]
