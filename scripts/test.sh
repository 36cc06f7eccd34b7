#!/usr/bin/env bash
# Runs every check once, each configuration built once:
#   - the include-layer and formatting checks, and the lint of the Python;
#   - the plain (Release) build of the module, and the Python tests against it;
#   - every C++ test and the Python tests again, built with AddressSanitizer
#     + UndefinedBehaviorSanitizer;
#   - the threaded areas' C++ tests under ThreadSanitizer;
#   - a short run of each parser's fuzzer.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the plain build with its C++ tests, then ctest
#                             and pytest: the quick loop while developing
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
QUICK=0
[ "${1:-}" = "--quick" ] && QUICK=1

bash scripts/setup.sh
PY=$ROOT/.venv/bin/python
# CMAKE_BUILD_PARALLEL_LEVEL bounds the compile jobs (and so the memory: a
# batch of the core takes up to about 2.5 GB of compiler), as it does for
# pip; by default one job per CPU.
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qavo-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# Each heading carries the seconds since the run began, which
# scripts/measure_build.sh shows as the run's timeline.
heading() { echo "=== $1 [${SECONDS} s]"; }

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  heading "Build $dir"
  cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PY" "$@" >/dev/null
}

failed=()
run() {  # name, command...
  local name=$1; shift
  heading "$name"
  if ! "$@"; then failed+=("$name"); fi
}

# The test suites spend most of their time waiting on their peers (the fake
# provider, tool servers, child interpreters, the clock): in the full run each
# goes in the background beside the next build, which yields the CPUs to it
# (nice): a build needs only throughput, while a test's limits run on the
# clock. Its output is shown when it is collected, after that build: its
# last line says when it ended, which the headings alone would not tell.
bg_names=() bg_pids=() bg_logs=()
start() {  # name, command...: as run, in the background
  local log
  log=$(mktemp)
  heading "$1 (started)"
  (
    began=$SECONDS
    status=0
    "${@:2}" || status=$?
    echo "=== $1 ended after $((SECONDS - began)) s [${SECONDS} s]"
    exit $status
  ) >"$log" 2>&1 &
  bg_names+=("$1") bg_pids+=($!) bg_logs+=("$log")
}
collect() {  # waits for the suites started, shows their output
  local i
  for i in "${!bg_pids[@]}"; do
    heading "${bg_names[$i]}"
    if ! wait "${bg_pids[$i]}"; then failed+=("${bg_names[$i]}"); fi
    cat "${bg_logs[$i]}"
    rm -f "${bg_logs[$i]}"
  done
  bg_names=() bg_pids=() bg_logs=()
}
# A failed build ends the run: a suite still running is waited for, not left
# behind, and its output shown.
trap collect EXIT

run "Include layers" python3 scripts/check_layers.py
run "Test areas listed" python3 scripts/check_test_areas.py
run "Formatting" bash scripts/format.sh --check
run "Python lint" "$ROOT/.venv/bin/ruff" check tests scripts bench examples

# The interrupt tests send their child interpreter SIGINT; a shell started in
# the background ignores it, and every process it starts inherits that, so
# the tests get the default action back (in pytest_sanitized.sh too).
python_tests() {
  env --default-signal=INT PYTHONPATH="$MODULE_DIR" "$PY" -m pytest -q tests/python
}

if [ "$QUICK" = 1 ]; then
  RELEASE=build/dev
  MODULE_DIR=$ROOT/$RELEASE/python
  configure $RELEASE -DCMAKE_BUILD_TYPE=Release -DQAVO_BUILD_TESTS=ON
  cmake --build $RELEASE -j "$JOBS"
  run "C++ tests" ctest --test-dir $RELEASE --output-on-failure -j "$JOBS"
  run "Python tests" python_tests
else
  # The C++ tests run in the sanitizer build below, so the plain build is the
  # wheel a user's `pip install .` makes, built the same way: pip, with its
  # isolated build environment, into a tree of its own (build/dev stays the
  # edit loop's). The wheel is installed into a new virtual environment,
  # which must import it and run the demo; the Python tests then run against
  # that installed copy, so that what is tested is what a user gets.
  heading "Build the wheel"
  rm -rf build/dist && mkdir -p build
  "$PY" -m pip wheel -q --no-deps -w build/dist -C build-dir=build/release . >build/wheel.log 2>&1 ||
    { tail -n 40 build/wheel.log; exit 1; }
  WHEEL_VENV=build/wheel-venv
  "$PY" -m venv --clear "$WHEEL_VENV"
  "$WHEEL_VENV/bin/python" -m pip install -q --no-index --no-deps build/dist/qavo_code-*.whl
  MODULE_DIR=$("$WHEEL_VENV/bin/python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")
  run "Installed wheel: import" "$WHEEL_VENV/bin/python" -c "import qavo_code; print(qavo_code.__file__, qavo_code.__version__)"
  run "Installed wheel: demo" "$WHEEL_VENV/bin/python" examples/demo.py
  start "Python tests" python_tests
fi

if [ "$QUICK" = 0 ]; then
  # Line tables are all a sanitizer report needs. The sanitizer builds are
  # unity builds, as is CI's plain build: build/dev compiles every file on
  # its own. One sanitizer tree serves the C++ tests and the module, so that
  # its core is compiled once for both.
  configure build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQAVO_UNITY=ON \
    -DQAVO_SANITIZE=address,undefined -DQAVO_BUILD_PYTHON=ON -DQAVO_TEST_AREAS=
  nice -n 10 cmake --build build/asan -j "$JOBS"
  collect
  start "C++ tests (ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$JOBS"
  start "Python tests (ASan+UBSan)" bash scripts/pytest_sanitized.sh build/asan/python

  # The areas whose code runs on several threads at once.
  TSAN_AREAS=(runtime process trace http file_search lane text ids
    team session_lane_queue subagents mcp mcp_http api planning vtq orchestrator
    hooks agent_loop llm_providers)
  configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQAVO_UNITY=ON \
    -DQAVO_SANITIZE=thread -DQAVO_BUILD_PYTHON=OFF \
    "-DQAVO_TEST_AREAS=$(IFS=';'; echo "${TSAN_AREAS[*]}")"
  # Only the test binaries of those areas and what they link.
  nice -n 10 cmake --build build/tsan -j "$JOBS" --target "${TSAN_AREAS[@]/#/test_}"
  collect

  # Built with ThreadSanitizer, the spawner forks its children (see
  # platform/process/launch.cpp), which the sanitizer follows.
  start "C++ tests (TSan)" env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/sanitizers/tsan.supp \
    setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$JOBS"

  # Each harness for a few seconds, on a fixed seed and number of inputs,
  # beside the ThreadSanitizer run.
  run "Parser fuzzing" nice -n 10 bash scripts/fuzz.sh --check
  collect
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
