#!/usr/bin/env bash
# A session beside the bare turn loop doing the same work: memory per idle
# session and per one after a 20-turn conversation (three processes of each
# kind, interleaved), the time and the CPU (all of the process's threads)
# to open one, and the conversation's time (three repetitions, interleaved).
# Every figure is min-max over the rounds.
# Goals: at most 16 KB per idle session, opening one under 50 us of CPU.
#   BUILD=<build dir> bench/session/run.sh [extra Google Benchmark flags]
set -euo pipefail
BIN="$BUILD/bench/session/bench_session"
OUT="$BUILD/bench_session.json"
RSS="$BUILD/bench_session_rss.jsonl"
: >"$RSS"
for kind in session loop session loop session loop; do "$BIN" --rss="$kind" >>"$RSS"; done
"$BIN" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@" >/dev/null

python3 - "$OUT" "$RSS" <<'PY'
import json, sys
reps = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration" and not b.get("error_occurred"):
        reps.setdefault(b["run_name"].removesuffix("/real_time"), []).append(b)
runs = [json.loads(line) for line in open(sys.argv[2])]
def spread(values, scale=1.0):
    return f"{min(values) / scale:.1f}-{max(values) / scale:.1f}"
def rss(kind, key):
    return [r[key] for r in runs if r["kind"] == kind]
def goal(ok):
    return "goal met" if ok else "goal NOT met"
print(f"{len(runs) // 2} rounds (min-max):")
n = runs[0]["count"]
for key, what in [("idle", "idle"), ("after", f"after {runs[0]['turns']} turns")]:
    s, l = rss("session", f"rss_{key}"), rss("loop", f"rss_{key}")
    hs, hl = rss("session", f"heap_{key}"), rss("loop", f"heap_{key}")
    line = (f"RSS per session {what}: {spread(s, 1024)} KiB (heap {spread(hs, 1024)} KiB); "
            f"bare loop {spread(l, 1024)} KiB (heap {spread(hl, 1024)} KiB); over {n} each")
    if key == "idle":
        line += f"; {goal(max(s) <= 16 * 1024)} (<= 16 KB)"
    print(line)
o, b = reps.get("BM_OpenSession"), reps.get("BM_BareLoopSetup")
if o and b:
    cpu = [r["process_cpu_us"] for r in o]
    print(f"open a session: {spread([r['real_time'] for r in o])} us, CPU {spread(cpu)} us; "
          f"bare loop setup (tools, executor, loop): {spread([r['real_time'] for r in b])} us; "
          f"{goal(max(cpu) < 50)} (< 50 us of CPU)")
s, l = reps.get("BM_SessionConversation"), reps.get("BM_BareLoopConversation")
if s and l:
    print(f"20-turn conversation: session {spread([r['real_time'] for r in s], 1000)} ms; "
          f"bare loop {spread([r['real_time'] for r in l], 1000)} ms")
PY
