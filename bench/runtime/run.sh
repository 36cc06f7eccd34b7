#!/usr/bin/env bash
# Channel send/receive and spawn/join against plain references.
#   BUILD=<build dir> bench/runtime/run.sh [extra Google Benchmark flags]
set -euo pipefail
OUT="$BUILD/bench_runtime.json"
"$BUILD/bench/runtime/bench_runtime" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@"

python3 - "$OUT" <<'PY'
import json, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rates[b["run_name"].split("/")[0]] = b["items_per_second"]
pairs = [
    ("bounded channel, task to task", "BM_ChannelTasks", "mutex+condvar queue, thread to thread", "BM_CondvarQueueThreads"),
    ("spawn + join", "BM_SpawnJoin", "asio::post of a callback", "BM_PostCallback"),
]
print()
for name, ours, ref_name, ref in pairs:
    if ours in rates and ref in rates:
        print(f"{name}: {rates[ours]:,.0f}/s; {ref_name}: {rates[ref]:,.0f}/s; "
              f"ratio {rates[ours] / rates[ref]:.2f}")
PY
