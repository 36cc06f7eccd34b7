#!/usr/bin/env bash
# A session beside the bare turn loop doing the same work: memory per idle
# session and per one after a 20-turn conversation (median of three
# processes each), the time to open one, and the conversation's time.
# Goals: an idle session under 2 MB, opening one under 1 ms.
#   BUILD=<build dir> bench/session/run.sh [extra Google Benchmark flags]
set -euo pipefail
BIN="$BUILD/bench/session/bench_session"
OUT="$BUILD/bench_session.json"
RSS="$BUILD/bench_session_rss.jsonl"
: >"$RSS"
for kind in session loop session loop session loop; do "$BIN" --rss="$kind" >>"$RSS"; done
"$BIN" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@"

python3 - "$OUT" "$RSS" <<'PY'
import json, statistics, sys
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"].removesuffix("/real_time")] = b["real_time"]  # microseconds
runs = [json.loads(line) for line in open(sys.argv[2])]
def rss(kind, key):
    return statistics.median(r[key] for r in runs if r["kind"] == kind) / 1024
def goal(ok):
    return "goal met" if ok else "goal NOT met"
print()
n = runs[0]["count"]
for key, what in [("idle", "idle"), ("after", f"after {runs[0]['turns']} turns")]:
    s, l = rss("session", f"rss_{key}"), rss("loop", f"rss_{key}")
    hs, hl = rss("session", f"heap_{key}"), rss("loop", f"heap_{key}")
    line = (f"RSS per session {what}: {s:.1f} KiB (heap {hs:.1f} KiB); bare loop {l:.1f} KiB (heap {hl:.1f} KiB); "
            f"ratio {s / l:.2f}; over {n} each")
    if key == "idle":
        line += f"; {goal(s < 2048)} (< 2 MB)"
    print(line)
o, b = med.get("BM_OpenSession"), med.get("BM_BareLoopSetup")
if o and b:
    print(f"open a session: {o:.1f} us; bare loop setup (tools, executor, loop): {b:.1f} us; ratio {o / b:.2f}; "
          f"{goal(o < 1000)} (< 1 ms)")
s, l = med.get("BM_SessionConversation"), med.get("BM_BareLoopConversation")
if s and l:
    print(f"20-turn conversation: session {s / 1000:.2f} ms; bare loop {l / 1000:.2f} ms; ratio {s / l:.2f}")
PY
