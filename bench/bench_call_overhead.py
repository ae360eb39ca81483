"""The binding's cost per call: cheap methods on an empty file, where the engine does almost
nothing, so the time is the module's (argument matching and conversion, the call's
bookkeeping, the result).

  python bench/bench_call_overhead.py [--calls N] [--rounds R]

Prints, per call form, the median over R rounds of the mean time per call in a round of N
calls (nanoseconds), and the machine's load average. Compare two builds by running it once
against each, in the same minutes.
"""
import argparse
import os
import statistics
import tempfile
import time

from norvex_python import PyNorvex

UNKNOWN = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def per_call_ns(call, calls, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        for _ in range(calls):
            call()
        samples.append((time.perf_counter_ns() - start) / calls)
    return statistics.median(samples), min(samples), max(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        engine = PyNorvex(os.path.join(folder, "bench.db"))
        forms = {
            "get_memory(unknown id)": lambda: engine.get_memory(UNKNOWN),
            "get_memory(memory_id=unknown id)": lambda: engine.get_memory(memory_id=UNKNOWN),
            "get_beliefs(0.99)": lambda: engine.get_beliefs(0.99),
            "read_only (property)": lambda: engine.read_only,
        }
        print(f"load average {os.getloadavg()[0]:.2f}; {args.rounds} rounds of {args.calls} calls")
        for name, call in forms.items():
            median, low, high = per_call_ns(call, args.calls, args.rounds)
            print(f"{name:<36} median {median:8.0f} ns/call  (rounds {low:.0f} to {high:.0f})")
        engine.close()


if __name__ == "__main__":
    main()
