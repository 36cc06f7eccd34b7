#!/usr/bin/env bash
# A lead/worker/reviewer team on the mock provider, ours beside the OpenAI
# Agents SDK's in the Python benchmarks' own environment (bench/python).
#   bench/team/run.sh            (DELAY_MS, TASKS, RUNS, REPEATS to change the run)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/python/module_env.sh
export PYTHONPATH="$PYBUILD/python:$PWD/bench/python"
"$VENV/bin/python" bench/team/team_bench.py
