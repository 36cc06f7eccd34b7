#!/usr/bin/env bash
# Tool-call round trip to the echo tools of a server on the official Python
# SDK (echo_server.py), over a child process and over streamable HTTP: our
# client (bench_mcp) beside the SDK's own ClientSession (sdk_client.py) in
# the same run, alternating, ROUNDS rounds. Each round, for each client and
# transport: CALLS calls of `echo` one at a time, then BATCHES batches of 32
# in flight; then the same with `slow_echo` (which awaits SLOW_MS ms before
# it answers, so that calls the server serves side by side overlap) with
# SLOW_CALLS and SLOW_BATCHES. Over HTTP both clients talk to the same server
# process. Client CPU is the client process's own (getrusage), the server's
# is not counted; nor are its context switches, counted beside the CPU.
# The same calls from Python (py_client.py, "py"): `Session.tool` on the
# server's tool, one at a time and 32 in flight from 32 threads, and TURNS
# model turns that each call `echo` once, against the mock provider of
# bench/python; the same turns calling the built-in `read` give what the
# tool-server call adds to a turn. Over stdio, the floor under any Python
# client (floor_client.py, "floor"): json.dumps, a write, a blocking read
# and json.loads per call over the same pipe, nothing else.
# Goals: client CPU per call at most a tenth of the SDK client's (ours);
# from Python (py) within 1.5x of the floor, and at most a tenth of the
# SDK client's where the floor allows it (where 1.5x the floor is under a
# tenth of the SDK's); p50 no worse than the SDK client's (both on `echo`),
# 32 calls in flight done no later than the SDK client's 32, and 32
# `slow_echo` calls in flight done in under 4x one call's p50.
#   BUILD=<build dir> [ROUNDS=5] [CALLS=1000] [BATCHES=30] [SLOW_CALLS=50]
#   [SLOW_BATCHES=10] [SLOW_MS=20] [TURNS=200] [PYTHON=<python with mcp>]
#   [PIN=<client cpus>:<server cpus>, e.g. PIN=2:3] bench/mcp/run.sh
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BIN="$BUILD/bench/mcp/bench_mcp"
PY="${PYTHON:-$HERE/../../.venv/bin/python}"
ROUNDS="${ROUNDS:-5}" CALLS="${CALLS:-1000}" BATCHES="${BATCHES:-30}"
SLOW_CALLS="${SLOW_CALLS:-50}" SLOW_BATCHES="${SLOW_BATCHES:-10}" TURNS="${TURNS:-200}"
export SLOW_MS="${SLOW_MS:-20}"
"$PY" -c "import mcp, uvicorn" || { echo "$PY lacks the mcp package (set PYTHON)"; exit 1; }

client=() server=()
if [ -n "${PIN:-}" ]; then
  client=(taskset -c "${PIN%%:*}") server=(taskset -c "${PIN##*:}")
fi
SERVER=("${server[@]}" "$PY" "$HERE/echo_server.py")

OUT="$(mktemp -d)"
coproc HTTP { exec "${SERVER[@]}" http; }
trap 'kill "$HTTP_PID" 2>/dev/null || true; rm -rf "$OUT"' EXIT
read -r -t 60 line <&"${HTTP[0]}" || { echo "the HTTP server did not start"; exit 1; }
[[ "$line" == PORT* ]] || { echo "the HTTP server did not start: $line"; exit 1; }
URL="http://127.0.0.1:${line#PORT }/mcp"

# The HTTP server's CPU (user + system, in clock ticks) around each client's
# run: what one call costs the server bounds how fast 32 in flight can go.
server_ticks() { awk '{ print $14 + $15 }' "/proc/$HTTP_PID/stat"; }
# One client's run: <who> <transport> <tool> <calls> <batches> into
# $OUT/<who>_<transport>[_slow], and the HTTP server's ticks beside it.
one() {
  local who=$1 t=$2 tool=$3 calls=$4 batches=$5 out run target
  out="$OUT/${who}_${t}"
  [ "$tool" = slow_echo ] && out="${out}_slow"
  local counts=("$calls" "$batches")
  case $who in
    ours) run=("$BIN") ;;
    sdk) run=("$PY" "$HERE/sdk_client.py") ;;
    floor) run=("$PY" "$HERE/floor_client.py") ;;
    py)
      run=(env "PYTHONPATH=$BUILD/python" "$PY" "$HERE/py_client.py")
      counts+=("$([ "$tool" = echo ] && echo "$TURNS" || echo 0)")
      ;;
  esac
  if [ "$t" = stdio ]; then target=("${SERVER[@]}" stdio); else target=("$URL"); fi
  local before
  [ "$t" = http ] && before="$(server_ticks)"
  "${client[@]}" "${run[@]}" "$t" "$tool" "${counts[@]}" "${target[@]}" >>"$out"
  [ "$t" = http ] && echo $(($(server_ticks) - before)) >>"${out}_server"
  return 0
}
for ((r = 1; r <= ROUNDS; r++)); do
  for t in stdio http; do
    whos=(ours py sdk)
    [ "$t" = stdio ] && whos+=(floor)
    for who in "${whos[@]}"; do one $who $t echo "$CALLS" "$BATCHES"; done
    for who in "${whos[@]}"; do one $who $t slow_echo "$SLOW_CALLS" "$SLOW_BATCHES"; done
  done
done

python3 - "$OUT" "$ROUNDS" "$CALLS" "$BATCHES" "$SLOW_CALLS" "$SLOW_BATCHES" "$SLOW_MS" "${PIN:-}" \
  "$(getconf CLK_TCK)" <<'PY'
import json, statistics, sys
out, rounds, calls, batches, slow_calls, slow_batches, slow_ms, pin, tick = sys.argv[1:10]
rounds = int(rounds)
def load(name):
    rows = [json.loads(l) for l in open(f"{out}/{name}")]
    # Each driver checks every answer it got; a round that printed nothing
    # did not do its work.
    if len(rows) != rounds:
        sys.exit(f"{name}: {len(rows)} of {rounds} rounds")
    return rows
def spread(xs, fmt):
    return f"{fmt.format(statistics.median(xs))} ({fmt.format(min(xs))}-{fmt.format(max(xs))})"
med = statistics.median
met = lambda ok: "goal met" if ok else "goal NOT met"
print(f"\n{rounds} rounds; echo: {calls} calls one at a time and {batches} batches of 32 in flight; "
      f"slow_echo ({slow_ms} ms): {slow_calls} and {slow_batches}"
      f"{'; client on CPUs ' + pin.split(':')[0] + ', server on ' + pin.split(':')[1] if pin else ', unpinned'}")
print("median over rounds (min-max); latencies and CPU in microseconds, context switches (all threads of the client) per call")
for t, label in [("stdio", "child process (stdio)"), ("http", "streamable HTTP")]:
    print(f"\n{label}")
    for tool, suffix in [("echo", ""), ("slow_echo", "_slow")]:
        whos = [("ours ", load(f"ours_{t}{suffix}")), ("py   ", load(f"py_{t}{suffix}")),
                ("SDK  ", load(f"sdk_{t}{suffix}"))]
        if t == "stdio":
            whos.append(("floor", load(f"floor_{t}{suffix}")))
        for who, rs in whos:
            col = lambda k: [r[k] for r in rs]
            print(f"  {tool:9} {who} 1 at a time: p50 {spread(col('p50'), '{:.0f}')}, "
                  f"p99 {spread(col('p99'), '{:.0f}')}, CPU {spread(col('cpu'), '{:.1f}')}, "
                  f"context switches {spread(col('csw'), '{:.2f}')}")
            print(f"  {tool:9} {who} 32 in flight: batch p50 {spread(col('batch_p50'), '{:.0f}')}, "
                  f"call p50 {spread(col('in_flight_p50'), '{:.0f}')}, p99 {spread(col('in_flight_p99'), '{:.0f}')}, "
                  f"CPU {spread(col('in_flight_cpu'), '{:.1f}')}, context switches {spread(col('in_flight_csw'), '{:.2f}')}")
    ours, sdk = load(f"ours_{t}"), load(f"sdk_{t}")
    ratio = lambda f: [f(o, s) for o, s in zip(ours, sdk)]
    cpu1 = ratio(lambda o, s: o["cpu"] / s["cpu"])
    cpu32 = ratio(lambda o, s: o["in_flight_cpu"] / s["in_flight_cpu"])
    p50 = ratio(lambda o, s: o["p50"] / s["p50"])
    print(f"  client CPU per call (echo), ours / SDK: 1 at a time {spread(cpu1, '{:.3f}')}, 32 in flight "
          f"{spread(cpu32, '{:.3f}')} ({met(med(cpu1) <= 0.1 and med(cpu32) <= 0.1)}: at most 0.1)")
    print(f"  p50 1 at a time (echo), ours / SDK: {spread(p50, '{:.2f}')} ({met(med(p50) <= 1)}: at most 1)")
    py = load(f"py_{t}")
    pratio = lambda f: [f(o, s) for o, s in zip(py, sdk)]
    pcpu1 = pratio(lambda o, s: o["cpu"] / s["cpu"])
    pcpu32 = pratio(lambda o, s: o["in_flight_cpu"] / s["in_flight_cpu"])
    pp50 = pratio(lambda o, s: o["p50"] / s["p50"])
    if t == "stdio":
        fl = load(f"floor_{t}")
        fratio = lambda f: [f(o, q) for o, q in zip(py, fl)]
        fcpu1 = fratio(lambda o, q: o["cpu"] / q["cpu"])
        fcpu32 = fratio(lambda o, q: o["in_flight_cpu"] / q["in_flight_cpu"])
        floor1 = [q["cpu"] / s["cpu"] for q, s in zip(fl, sdk)]
        floor32 = [q["in_flight_cpu"] / s["in_flight_cpu"] for q, s in zip(fl, sdk)]
        print(f"  from Python, Session.tool (echo), py / floor: CPU 1 at a time {spread(fcpu1, '{:.2f}')}, "
              f"32 in flight {spread(fcpu32, '{:.2f}')} ({met(med(fcpu1) <= 1.5 and med(fcpu32) <= 1.5)}: "
              f"at most 1.5); the floor / SDK: 1 at a time {spread(floor1, '{:.3f}')}, 32 in flight "
              f"{spread(floor32, '{:.3f}')}")
        # A tenth of the SDK's is asked only where 1.5x the floor is under it.
        allows = lambda fs: med(fs) * 1.5 <= 0.1
        tenth = lambda xs, fs: (met(med(xs) <= 0.1) if allows(fs) else "the floor does not allow it")
        print(f"  from Python, Session.tool (echo), py / SDK: CPU 1 at a time {spread(pcpu1, '{:.3f}')} "
              f"({tenth(pcpu1, floor1)}: at most 0.1), 32 in flight {spread(pcpu32, '{:.3f}')} "
              f"({tenth(pcpu32, floor32)}: at most 0.1); p50 {spread(pp50, '{:.2f}')} ({met(med(pp50) <= 1)}: at most 1)")
    else:
        print(f"  from Python, Session.tool (echo), py / SDK: CPU 1 at a time {spread(pcpu1, '{:.3f}')}, 32 in flight "
              f"{spread(pcpu32, '{:.3f}')} ({met(med(pcpu1) <= 0.1 and med(pcpu32) <= 0.1)}: at most 0.1); "
              f"p50 {spread(pp50, '{:.2f}')} ({met(med(pp50) <= 1)}: at most 1)")
    added = [o["turn_cpu"] - o["read_turn_cpu"] for o in py]
    tratio = pratio(lambda o, s: (o["turn_cpu"] - o["read_turn_cpu"]) / s["cpu"])
    print(f"  from Python, a model turn calling echo: CPU per turn {spread([o['turn_cpu'] for o in py], '{:.0f}')}, "
          f"with read in its place {spread([o['read_turn_cpu'] for o in py], '{:.0f}')}, "
          f"the tool-server call adds {spread(added, '{:.0f}')}; that / SDK call CPU {spread(tratio, '{:.3f}')} "
          f"({met(med(tratio) <= 0.1)}: at most 0.1); turn p50 {spread([o['turn_p50'] for o in py], '{:.0f}')}")
    for tool, suffix in [("slow_echo", "_slow"), ("echo", "")]:
        o, p, s = load(f"ours_{t}{suffix}"), load(f"py_{t}{suffix}"), load(f"sdk_{t}{suffix}")
        x32 = [r["batch_p50"] / r["p50"] for r in o]
        x32_py = [r["batch_p50"] / r["p50"] for r in p]
        x32_sdk = [r["batch_p50"] / r["p50"] for r in s]
        goal = lambda xs: f" ({met(med(xs) < 4)}: under 4x)" if tool == "slow_echo" else ""
        print(f"  32 in flight / one call ({tool}, batch p50 / p50): ours {spread(x32, '{:.1f}')}x{goal(x32)}; "
              f"py {spread(x32_py, '{:.1f}')}x{goal(x32_py)}; SDK {spread(x32_sdk, '{:.1f}')}x")
        # The batch of 32 against the SDK client's batch in the same round.
        done = lambda rs: [r["batch_p50"] / q["batch_p50"] for r, q in zip(rs, s)]
        print(f"  32 in flight done ({tool}, batch p50 / SDK's): ours {spread(done(o), '{:.2f}')}, "
              f"py {spread(done(p), '{:.2f}')} ({met(med(done(o)) <= 1 and med(done(p)) <= 1)}: at most 1)")
    if t == "http":
        # Per call of the whole client run (warm-up, initialize and batches
        # included): what one call costs the server bounds how fast 32 in
        # flight can go.
        for tool, suffix, c, b in [("echo", "", calls, batches), ("slow_echo", "_slow", slow_calls, slow_batches)]:
            n = min(100, int(c)) + int(c) + 32 * int(b)
            for who in ("ours", "sdk"):  # py's run holds turns as well: its server share is not comparable
                rs = load(f"{who}_http{suffix}")
                srv = [int(l) / int(tick) / n * 1e6 for l in open(f"{out}/{who}_http{suffix}_server")]
                if not any(srv):
                    sys.exit(f"{who}_http{suffix}: the server did no work")
                floor = [32 * x / r["p50"] for x, r in zip(srv, rs)]
                print(f"  {tool:9} server CPU per call with {who} as client: {spread(srv, '{:.0f}')}; "
                      f"32 calls of it alone are {spread(floor, '{:.1f}')}x that client's p50")
PY
