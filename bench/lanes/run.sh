#!/usr/bin/env bash
# 10,000 no-op commands over four lanes: the scheduler woken on work against
# the fixed 10 ms cycle (about 100 s on its own), and spawn + join as the floor.
#   BUILD=<build dir> bench/lanes/run.sh [extra Google Benchmark flags]
set -euo pipefail
OUT="$BUILD/bench_lanes.json"
"$BUILD/bench/lanes/bench_lanes" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@"

python3 - "$OUT" <<'PY'
import json, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["run_name"].split("/")[0]
    # The fixed-cycle case runs once, so it has no aggregates.
    if b.get("aggregate_name") == "median" or (b.get("run_type") == "iteration" and name not in rates):
        rates[name] = b["items_per_second"]
pairs = [
    ("lanes, woken on work", "BM_LanesOnWork", "lanes, fixed 10 ms cycle", "BM_LanesFixed"),
    ("lanes, woken on work", "BM_LanesOnWork", "spawn + join without a queue", "BM_SpawnJoinNoop"),
]
print()
for name, ours, ref_name, ref in pairs:
    if ours in rates and ref in rates:
        print(f"{name}: {rates[ours]:,.0f} commands/s; {ref_name}: {rates[ref]:,.0f}/s; "
              f"ratio {rates[ours] / rates[ref]:.2f}")
PY
