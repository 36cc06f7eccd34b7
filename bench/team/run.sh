#!/usr/bin/env bash
# A lead/worker/reviewer team on the mock provider, ours beside the OpenAI
# Agents SDK's in the Python benchmarks' own environment (bench/python);
# then, in a benchmark build (bench/run.sh sets BUILD), the runner's own cost
# beside the same member calls made by hand (team_runner_bench.cpp).
#   bench/team/run.sh            (DELAY_MS, TASKS, RUNS, REPEATS to change the run)
#   bench/team/run.sh share      where our CPU goes: per model call, the calling
#                                thread's and the runtime's, and their wakes, the
#                                team beside the same calls one after another, with
#                                and without the delay (team_share.py)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/python/module_env.sh
export PYTHONPATH="$PYBUILD/python:$PWD/bench/python"
if [ "${1:-}" = share ]; then exec "$VENV/bin/python" bench/team/team_share.py; fi
"$VENV/bin/python" bench/team/team_bench.py
if [ -x "${BUILD:-}/bench/team/bench_team_runner" ]; then "$BUILD/bench/team/bench_team_runner"; fi
