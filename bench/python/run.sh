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
source bench/python/module_env.sh
export PYTHONPATH="$PYBUILD/python"
if [ $# -gt 0 ]; then names=("$@"); else names=(import_time turn_cpu stream_latency threads); fi
for name in "${names[@]}"; do
  echo
  "$VENV/bin/python" "bench/python/$name.py"
done
