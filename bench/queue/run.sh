#!/usr/bin/env bash
# The session lane queue: a no-op tool call routed through the queue beside
# the direct route, and the CPU of 100 idle sessions with queues over 10 s
# beside 100 without.
#   BUILD=<build dir> bench/queue/run.sh [extra Google Benchmark flags]
set -euo pipefail
OUT="$BUILD/bench_queue.json"
"$BUILD/bench/queue/bench_queue" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@" >/dev/null
IDLE=$("$BUILD/bench/queue/bench_queue" --idle --sessions=100 --seconds=10)

python3 - "$OUT" "$IDLE" <<'PY'
import json, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rates[b["run_name"].split("/")[0]] = b["items_per_second"]
direct, queued = rates["BM_ToolCallDirect"], rates["BM_ToolCallQueued"]
print(f"no-op tool call: direct {1e6 / direct:.1f} us, through the queue {1e6 / queued:.1f} us; "
      f"added {1e6 / queued - 1e6 / direct:.1f} us, ratio {direct / queued:.1f}")
idle = json.loads(sys.argv[2])
n, s = idle["sessions"], idle["seconds"]
w, wo = idle["cpu_s_with_queues"], idle["cpu_s_without_queues"]
print(f"{n} idle sessions over {s} s: CPU {w:.3f} s with queues ({100 * w / s:.1f} % of a core), "
      f"{wo:.3f} s without; added {1000 * (w - wo) / (n * s):.3f} ms per session per second")
PY
