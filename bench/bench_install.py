"""`pip install` of each wheel in dist/ into a fresh virtual environment of its own CPython:
no index, no compiler, no root. The venv is made before the clock starts; the figure is pip's
whole run (resolving, unpacking, byte-compiling). Build the wheels first with
`bash scripts/wheel.sh --all`.

    python bench/bench_install.py [--runs 3] [DIST]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from test_packaging import _interpreter_for  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dist", nargs="?", default="dist")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    wheels = sorted(pathlib.Path(args.dist).glob("norvex-*.whl"))
    if not wheels:
        sys.exit(f"no wheel in {args.dist}: bash scripts/wheel.sh --all")
    print(f"{'wheel':<58}{'MB':>6}{'median s':>10}{'max s':>8}")
    for wheel in wheels:
        python = _interpreter_for(wheel)
        times = []
        for _ in range(args.runs):
            with tempfile.TemporaryDirectory() as d:
                subprocess.run([python, "-m", "venv", d], check=True)
                t = time.perf_counter()
                subprocess.run([os.path.join(d, "bin", "python"), "-m", "pip", "install", "-q",
                                "--no-index", "--disable-pip-version-check", str(wheel)],
                               check=True)
                times.append(time.perf_counter() - t)
        size = wheel.stat().st_size / 1e6
        print(f"{wheel.name:<58}{size:>6.1f}{statistics.median(times):>10.2f}{max(times):>8.2f}")
    print("target: under 5 s each")


if __name__ == "__main__":
    main()
