#!/usr/bin/env bash
# Runs the Python tests against a module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (QAVO_SANITIZE=address,undefined with
# QAVO_BUILD_PYTHON=ON; scripts/test.sh builds it in build/asan).
#   scripts/pytest_sanitized.sh <module dir> [pytest arguments...]
# The interpreter is not instrumented, so the runtimes of the compiler that
# built the module are preloaded into it. Python allocates with malloc here,
# so that an object freed too early by a wrong reference count is caught on
# its next use. This interpreter's leaks are reported at exit, less those in
# sanitizers/lsan_python.supp (the interpreter's own); the programs the
# tests start check none (sanitizers/sitecustomize.py). Any report fails the
# run. SIGINT gets its default action back, for the interrupt tests: a shell
# started in the background ignores it, and its children inherit that.
set -euo pipefail
cd "$(dirname "$0")/.."
MODULE_DIR=$(realpath "$1")
shift
CXX=${CXX:-g++}
SAN=$PWD/scripts/sanitizers

# Tests that cannot run under the sanitizers, each with its reason.
DESELECT=(
  # The allocator of g++ 12's AddressSanitizer does not hold its locks across
  # a fork: a child made while the parent's workers allocate may wait on one
  # of them for ever.
  --deselect tests/python/test_fork.py
)

exec env --default-signal=INT LD_PRELOAD="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libubsan.so)" \
  PYTHONPATH="$MODULE_DIR:$SAN" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
  LSAN_OPTIONS="suppressions=$SAN/lsan_python.supp:print_suppressions=0" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  .venv/bin/python -m pytest -q -p no:cacheprovider tests/python "${DESELECT[@]}" "$@"
