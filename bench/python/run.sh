#!/usr/bin/env bash
# The Python module beside two Python agent libraries driven through their
# public APIs, all against one loopback mock provider: import time, CPU per
# agent run (and per turn of a long conversation), stream latency and CPU per
# streamed chunk, and scaling over concurrent callers. Every figure is the
# min-max of ROUNDS rounds (at least 3), pinned to BENCH_PIN_CPUS (default the
# first two CPUs) and unpinned.
#   bench/python/run.sh [import_time turn_cpu stream_latency threads]
# On a shared machine, measure stream latency pinned to the quiet CPUs with
# the mock beside the client:
#   BENCH_MOCK_CPUS=client taskset -c 0,1 bench/python/run.sh stream_latency
# The module is built (Release) against the benchmarks' own environment, in
# PYBUILD (default build/bench-python). A module that does not build, or does
# not offer what a measurement needs, leaves the peers' figures alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash bench/python/setup.sh
VENV="${BENCH_VENV:-$PWD/build/bench-venv}"
PYBUILD="${PYBUILD:-$PWD/build/bench-python}"
cmake -S . -B "$PYBUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQAVO_BUILD_PYTHON=ON \
  -DQAVO_BUILD_TESTS=OFF -DQAVO_BUILD_BENCH=OFF -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$PYBUILD" --target qavo_code_module >"$PYBUILD/module-build.log" 2>&1 ||
  { tail -5 "$PYBUILD/module-build.log"; echo "the qavo_code module did not build; the peers alone follow"; }
export PYTHONPATH="$PYBUILD/python"
if [ $# -gt 0 ]; then names=("$@"); else names=(import_time turn_cpu stream_latency threads); fi
for name in "${names[@]}"; do
  echo
  "$VENV/bin/python" "bench/python/$name.py"
done
