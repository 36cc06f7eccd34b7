#!/usr/bin/env bash
# The benchmarks' own virtual environment, holding the peers; the project's
# dependencies and its .venv stay untouched.
#   bench/python/setup.sh        (BENCH_VENV=<dir> and PYTHON=<interpreter> to override)
set -euo pipefail
cd "$(dirname "$0")/../.."
VENV="${BENCH_VENV:-$PWD/build/bench-venv}"
if [ ! -x "$VENV/bin/python" ]; then
  "${PYTHON:-python3}" -m venv "$VENV"
fi
if ! "$VENV/bin/python" -c "import agents, pydantic_ai" 2>/dev/null; then
  "$VENV/bin/pip" install -q -r bench/python/requirements.txt >"$VENV/install.log" 2>&1 ||
    { tail -20 "$VENV/install.log"; exit 1; }
fi
