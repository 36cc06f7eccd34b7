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
ex = med.get("BM_ExecutorCalls")
for streamed, hooked in [(0, 0), (0, 1), (1, 0), (1, 1)]:
    p0, p64 = med.get(f"BM_PipelineCalls/0/{streamed}/{hooked}"), med.get(f"BM_PipelineCalls/64/{streamed}/{hooked}")
    r0, r64 = med.get(f"BM_ReplyAlone/0/{streamed}"), med.get(f"BM_ReplyAlone/64/{streamed}")
    if not (p0 and p64 and ex and r0 and r64):
        continue
    per_call = (p64["real_time"] - p0["real_time"]) / 64
    reply = (r64["real_time"] - r0["real_time"]) / 64
    bare = ex["real_time"] / 64
    own = per_call - reply - bare
    mode = ("streamed" if streamed else "plain") + (", no-op hook engine" if hooked else ", no hooks")
    print(f"tool-call pipeline ({mode}): {per_call:.2f} us/call in the run, of which delivering the model's call "
          f"{reply:.2f} us; bare executor {bare:.2f} us/call; pipeline's own cost {own:.2f} us/call; "
          f"ratio {(per_call - reply) / bare:.2f}")
checks = med.get("BM_ChecksAlone")
if checks and ex:
    c, bare = checks["real_time"] / 64, ex["real_time"] / 64
    print(f"the checks alone (repeat signature + permission decision over the realistic rules): {c:.2f} us/call; "
          f"bare executor {bare:.2f} us/call; ratio {c / bare:.2f}")
PY
