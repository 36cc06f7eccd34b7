#!/usr/bin/env bash
# Recall over 10,000 stored items, per query, for four queries from broad to
# empty: the file memory store's search beside answering the same query
# from the item files without an index (the reference).
#   BUILD=<build dir> bench/memory/run.sh [extra Google Benchmark flags]
set -euo pipefail
BIN="$BUILD/bench/memory/bench_memory"
OUT="$BUILD/bench_memory.json"
"$BIN" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@"

python3 - "$OUT" <<'PY'
import json, sys
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"].removesuffix("/real_time")] = b["real_time"]  # microseconds
queries = ["Tools: Read", "ERROR: timeout", "task 4242 ", "never said"]
print()
for i, q in enumerate(queries):
    s, r = med.get(f"BM_Recall/{i}"), med.get(f"BM_RecallFromFiles/{i}")
    if s and r:
        print(f"recall {q!r} over 10,000 items: store {s:.1f} us; from the files {r / 1000:.1f} ms; ratio {r / s:.0f}x")
PY
