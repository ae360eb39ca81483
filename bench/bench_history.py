"""Latency of the point-in-time reads at 100,000 memories: history, list_memories(as_of=),
search(as_of=) and get_context(as_of=), beside the same reads without as_of, in one run.

The file is made through ingest_many: 1,000 senders, each with a chain of moves ("I live in
City N") among chatter, so every sender's lives_in facts supersede each other; messages are
dated a minute apart over about two months. Timings are medians (and p95) over --calls calls
on random senders and instants.

Run against the installed module:  python bench/bench_history.py [--messages N] [--calls N]
"""

import argparse
import datetime
import os
import random
import statistics
import tempfile
import time

from norvex_python import PyNorvex

START = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
SYLLABLES = ["ka", "lo", "mi", "ren", "to", "sa", "vel", "dor", "pi", "qua", "zen", "bu"]


def vocabulary(r, size=5_000):
    """Made-up words, so that chatter rarely repeats a message word for word (a message said
    three times is promoted by the cycle, which a tiny vocabulary would make of most)."""
    words = set()
    while len(words) < size:
        words.add("".join(r.choice(SYLLABLES) for _ in range(r.randint(2, 4))))
    return sorted(words)


def make(path, messages, senders, seed):
    r = random.Random(seed)
    words = vocabulary(r)
    batch = []
    for i in range(messages):
        sender = f"u{r.randrange(senders)}"
        if r.random() < 0.1:
            text = f"I live in City{r.randrange(200)}"
        else:
            text = " ".join(r.choice(words) for _ in range(r.randint(5, 12)))
        batch.append({"text": text, "channel": "chat", "user_id": sender,
                      "timestamp": START + datetime.timedelta(minutes=i)})
    with PyNorvex(path) as engine:
        t = time.perf_counter()
        for start in range(0, len(batch), 10_000):
            engine.ingest_many(batch[start:start + 10_000])
        return time.perf_counter() - t


def timed(calls, fn):
    times = []
    for _ in range(calls):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.95) - 1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--messages", type=int, default=100_000)
    ap.add_argument("--senders", type=int, default=1_000)
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "history.db")
        load = make(path, args.messages, args.senders, args.seed)
        engine = PyNorvex(path)
        people = [p["id"] for p in engine.list_people()]
        stored = sum(1 for _ in engine.list_memories(limit=10**9))
        print(f"{stored:,} memories ({args.messages:,} messages, {len(people):,} people), "
              f"loaded in {load:.1f} s")
        r = random.Random(args.seed + 1)
        span = datetime.timedelta(minutes=args.messages)

        def instant():
            return START + span * r.random()

        rows = [
            ("history(person_id, predicate='lives_in')",
             lambda: engine.history(person_id=r.choice(people), predicate="lives_in")),
            ("history(person_id)", lambda: engine.history(person_id=r.choice(people))),
            ("list_memories(semantic, person_id, limit=20)",
             lambda: engine.list_memories(tier="semantic", person_id=r.choice(people), limit=20)),
            ("list_memories(semantic, person_id, limit=20, as_of)",
             lambda: engine.list_memories(tier="semantic", person_id=r.choice(people), limit=20,
                                          as_of=instant())),
            ("search('lives_in', 10)", lambda: engine.search("lives_in City7", 10)),
            ("search('lives_in', 10, as_of)",
             lambda: engine.search("lives_in City7", 10, as_of=instant())),
            ("get_context(2000, person_id)",
             lambda: engine.get_context(2000, person_id=r.choice(people))),
            ("get_context(2000, person_id, as_of)",
             lambda: engine.get_context(2000, person_id=r.choice(people), as_of=instant())),
        ]
        print(f"{'call':<54}{'p50 ms':>9}{'p95 ms':>9}")
        for name, fn in rows:
            fn()  # warm
            p50, p95 = timed(args.calls, fn)
            print(f"{name:<54}{p50:>9.2f}{p95:>9.2f}")
        engine.close()


if __name__ == "__main__":
    main()
