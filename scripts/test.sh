#!/usr/bin/env bash
# Checks the include layering, builds everything and runs every test: the C++ tests (plain,
# under ASan+UBSan and under ThreadSanitizer), the fuzz targets for a bounded time (20 s each,
# NORVEX_FUZZ_SECONDS), the Python tests against the module installed into the project's
# environment (.venv, or $PYTHON), and the self-contained wheel installed into a fresh
# environment of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
_started=$SECONDS
source scripts/bootstrap.sh
JOBS=${JOBS:-$(nproc)}

# Each step's wall time, printed together at the end (and when a step fails), so that a slow
# step shows without reading the whole log.
declare -a _step_times=()
_step_name="set-up (bootstrap)"
_step_start=$_started
step() {
  _step_times+=("$(printf '%6ds  %s' $((SECONDS - _step_start)) "$_step_name")")
  _step_name="$1"
  _step_start=$SECONDS
}
print_step_times() {
  step "end"
  echo "step times:"
  printf '  %s\n' "${_step_times[@]}"
  printf '%6ds  total\n' $((SECONDS - _started))
}
trap print_step_times EXIT

step "include check"
# The include graph runs one way (support -> records -> storage -> subsystems -> engine ->
# Python); cheap, so it runs first.
"$PY" scripts/check_includes.py

# ccache, when present, keeps the objects of earlier runs and shares the engine library's
# between the wheels of the packaging step.
launcher=()
cmake_launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  launcher=(--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

step "release build and C++ tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVEX_BUILD_PYTHON=OFF \
      "${cmake_launcher[@]}" -Wno-dev >/dev/null
cmake --build build/release -j "$JOBS"
# The PostgreSQL backend's C++ tests need a server: a throwaway one runs around this step.
"$PY" scripts/with_postgres.py ctest --test-dir build/release --output-on-failure -j "$JOBS"

if [[ "${NORVEX_SKIP_SANITIZE:-0}" != "1" ]]; then
  step "ASan+UBSan build and C++ tests"
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_SANITIZE=ON \
        -DNORVEX_BUILD_PYTHON=OFF "${cmake_launcher[@]}" -Wno-dev >/dev/null
  cmake --build build/sanitize -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"

  # The Python module under ASan+UBSan, loaded into the project's interpreter: the tests that
  # close an engine while other threads are inside its calls, where a close() that stopped
  # waiting for them would free the engine under a running call, which only a sanitizer sees.
  # libasan is preloaded (it must come first) with libstdc++, which the interpreter does not
  # link: ASan resolves the real __cxa_throw when it starts, and a C++ exception thrown in the
  # module would otherwise abort.
  step "ASan+UBSan module and its close tests"
  cmake -S . -B build/sanitize-module -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNORVEX_SANITIZE=ON -DNORVEX_BUILD_PYTHON=ON -DNORVEX_BUILD_TESTS=OFF \
        -DPython_EXECUTABLE="$PY" "${cmake_launcher[@]}" -Wno-dev >/dev/null
  cmake --build build/sanitize-module -j "$JOBS" --target norvex_python
  stage=build/sanitize-module/stage
  rm -rf "$stage" && mkdir -p "$stage/norvex_python"
  cp python/norvex_python/*.py build/sanitize-module/_native*.so "$stage/norvex_python/"
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 \
    PYTHONPATH="$PWD/$stage" "$PY" -m pytest -q -p no:cacheprovider python/tests/test_manage.py \
    -k "close"
fi

if [[ "${NORVEX_SKIP_TSAN:-0}" != "1" ]]; then
  step "ThreadSanitizer build and the threaded C++ tests"
  # The thread-sanitizer build: the C++ tests whose code runs on more than one thread (engines
  # driven from several threads, search's vector route beside its keyword route, the graph
  # build's pool, the server's graph catch-up); the others are single-threaded, where it finds
  # nothing. Reports from libraries we build on are suppressed with their reasons.
  tsan_tests=(test_integrity test_write_scope test_postgres test_memory_index test_search
              test_retrieval test_context)
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_TSAN=ON \
        -DNORVEX_BUILD_PYTHON=OFF "${cmake_launcher[@]}" -Wno-dev >/dev/null
  cmake --build build/tsan -j "$JOBS" --target "${tsan_tests[@]}"
  TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt halt_on_error=1 detect_deadlocks=0 history_size=7" \
    ctest --test-dir build/tsan --output-on-failure -j "$JOBS" \
    -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
fi

if [[ "${NORVEX_SKIP_FUZZ:-0}" != "1" ]]; then
  step "fuzz targets"
  # The fuzz targets (core/fuzz), one per parser the engine hands outside text to, built with
  # clang's libFuzzer under ASan+UBSan and run for a bounded time each over the seed corpus in
  # the repo. New inputs the run finds stay in the build folder; a failing input is written
  # there as crash-* and fails the script.
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNORVEX_FUZZ=ON -DNORVEX_BUILD_PYTHON=OFF -DNORVEX_BUILD_TESTS=OFF -Wno-dev >/dev/null
  cmake --build build/fuzz -j "$JOBS"
  for src in core/fuzz/fuzz_*.cpp; do
    target="$(basename "$src" .cpp)"
    mkdir -p "build/fuzz/corpus/$target"
    "build/fuzz/$target" -max_total_time="${NORVEX_FUZZ_SECONDS:-20}" -max_len=4096 \
      -artifact_prefix="build/fuzz/$target-" "build/fuzz/corpus/$target" "core/fuzz/corpus/$target"
  done
fi

step "module installed into the environment"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"
"$PY" -m pip install -q --no-build-isolation "${launcher[@]}" .
# The packaging step: a wheel per supported CPython (the engine library compiled once through
# ccache, the module once per interpreter); python/tests/test_packaging.py installs each into
# a fresh venv of its interpreter.
step "wheels"
NORVEX_WHEELS="$(bash scripts/wheel.sh --all | grep '\.whl$' | sed "s|^|$PWD/|" | tr '\n' ' ')"
export NORVEX_WHEELS
step "API reference"
# The API reference (build/docs), from the installed module's docstrings.
bash scripts/docs.sh >/dev/null
step "Python tests"
"$PY" -m pytest -q python/tests
