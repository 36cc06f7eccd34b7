#!/usr/bin/env bash
# A lead/worker/reviewer team on the mock provider, ours beside the OpenAI
# Agents SDK's in the Python benchmarks' own environment (bench/python).
#   bench/team/run.sh            (DELAY_MS, TASKS, RUNS, REPEATS to change the run)
set -euo pipefail
cd "$(dirname "$0")/../.."
bash bench/python/setup.sh
VENV="${BENCH_VENV:-$PWD/build/bench-venv}"
PYBUILD="${PYBUILD:-$PWD/build/bench-python}"
cmake -S . -B "$PYBUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQAVO_BUILD_PYTHON=ON \
  -DQAVO_BUILD_TESTS=OFF -DQAVO_BUILD_BENCH=OFF -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$PYBUILD" --target qavo_code_module >"$PYBUILD/module-build.log" 2>&1 ||
  { tail -5 "$PYBUILD/module-build.log"; echo "the qavo_code module did not build; the peer alone follows"; }
export PYTHONPATH="$PYBUILD/python:$PWD/bench/python"
"$VENV/bin/python" bench/team/team_bench.py
