#!/usr/bin/env bash
# The turn loop's overhead per turn and per tool call, beside the cost of the
# scripted model client alone on the same script.
#   BUILD=<build dir> bench/agent_loop/run.sh [extra Google Benchmark flags]
set -euo pipefail
OUT="$BUILD/bench_agent_loop.json"
"$BUILD/bench/agent_loop/bench_agent_loop" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@"

python3 - "$OUT" <<'PY'
import json, sys
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"].removesuffix("/real_time")] = b
def us(b, key):
    return b[key] * 1e6  # counters are seconds per item (inverted rates)
print()
for calls, streamed in [(1, 0), (1, 1), (8, 0)]:
    loop = med.get(f"BM_LoopRun/{calls}/{streamed}")
    alone = med.get(f"BM_ClientAlone/{calls}/{streamed}")
    if not loop or not alone:
        continue
    mode = "streamed" if streamed else "plain"
    lt, at = us(loop, "turns"), us(alone, "turns")
    print(f"{mode}, {calls} tool call(s) per turn: loop {lt:.1f} us/turn, {us(loop, 'tool_calls'):.1f} us/tool call; "
          f"scripted client alone {at:.1f} us/turn; loop overhead per turn {lt - at:.1f} us; ratio {lt / at:.2f}")
PY
