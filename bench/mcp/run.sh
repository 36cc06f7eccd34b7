#!/usr/bin/env bash
# Tool-call round trip to the echo tool of a server on the official Python
# SDK (echo_server.py), over a child process and over streamable HTTP: our
# client (bench_mcp) beside the SDK's own ClientSession (sdk_client.py) in
# the same run, alternating, ROUNDS rounds. Each round: CALLS calls one at a
# time, then BATCHES batches of 32 calls in flight. Over HTTP both clients
# talk to the same server process. Client CPU is the client process's own
# (getrusage), the server's is not counted.
# Goals: client CPU per call at most a tenth of the SDK client's, p50 no
# worse than the SDK client's, 32 in flight done in under 4x one call's p50.
#   BUILD=<build dir> [ROUNDS=5] [CALLS=1000] [BATCHES=30] [PYTHON=<python with mcp>]
#   [PIN=<client cpus>:<server cpus>, e.g. PIN=2:3] bench/mcp/run.sh
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BIN="$BUILD/bench/mcp/bench_mcp"
PY="${PYTHON:-$HERE/../../.venv/bin/python}"
ROUNDS="${ROUNDS:-5}" CALLS="${CALLS:-1000}" BATCHES="${BATCHES:-30}"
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
for ((r = 1; r <= ROUNDS; r++)); do
  "${client[@]}" "$BIN" stdio "$CALLS" "$BATCHES" "${SERVER[@]}" stdio >>"$OUT/ours_stdio"
  "${client[@]}" "$PY" "$HERE/sdk_client.py" stdio "$CALLS" "$BATCHES" "${SERVER[@]}" stdio >>"$OUT/sdk_stdio"
  for who in ours sdk; do
    if [ $who = ours ]; then run=("$BIN"); else run=("$PY" "$HERE/sdk_client.py"); fi
    before="$(server_ticks)"
    "${client[@]}" "${run[@]}" http "$CALLS" "$BATCHES" "$URL" >>"$OUT/${who}_http"
    echo $(($(server_ticks) - before)) >>"$OUT/${who}_http_server"
  done
done

python3 - "$OUT" "$ROUNDS" "$CALLS" "$BATCHES" "${PIN:-}" "$(getconf CLK_TCK)" <<'PY'
import json, statistics, sys
out, rounds, calls, batches, pin, tick = sys.argv[1:7]
def load(name):
    return [json.loads(l) for l in open(f"{out}/{name}")]
def spread(xs, fmt):
    return f"{fmt.format(statistics.median(xs))} ({fmt.format(min(xs))}-{fmt.format(max(xs))})"
print(f"\n{rounds} rounds of {calls} calls one at a time and {batches} batches of 32 in flight"
      f"{'; client on CPUs ' + pin.split(':')[0] + ', server on ' + pin.split(':')[1] if pin else ', unpinned'}")
print("median over rounds (min-max); latencies and CPU in microseconds per call")
for t, label in [("stdio", "child process (stdio)"), ("http", "streamable HTTP")]:
    ours, sdk = load(f"ours_{t}"), load(f"sdk_{t}")
    print(f"\n{label}")
    for who, rs in [("ours", ours), ("SDK ", sdk)]:
        col = lambda k: [r[k] for r in rs]
        print(f"  {who} 1 at a time: p50 {spread(col('p50'), '{:.0f}')}, p99 {spread(col('p99'), '{:.0f}')}, "
              f"CPU {spread(col('cpu'), '{:.1f}')}")
        print(f"  {who} 32 in flight: batch p50 {spread(col('batch_p50'), '{:.0f}')}, "
              f"call p50 {spread(col('in_flight_p50'), '{:.0f}')}, p99 {spread(col('in_flight_p99'), '{:.0f}')}, "
              f"CPU {spread(col('in_flight_cpu'), '{:.1f}')}")
    ratio = lambda f: [f(o, s) for o, s in zip(ours, sdk)]
    cpu1 = ratio(lambda o, s: o["cpu"] / s["cpu"])
    cpu32 = ratio(lambda o, s: o["in_flight_cpu"] / s["in_flight_cpu"])
    p50 = ratio(lambda o, s: o["p50"] / s["p50"])
    x32 = [o["batch_p50"] / o["p50"] for o in ours]
    x32_sdk = [s["batch_p50"] / s["p50"] for s in sdk]
    met = lambda ok: "goal met" if ok else "goal NOT met"
    med = statistics.median
    print(f"  client CPU per call, ours / SDK: 1 at a time {spread(cpu1, '{:.3f}')}, 32 in flight "
          f"{spread(cpu32, '{:.3f}')} ({met(med(cpu1) <= 0.1 and med(cpu32) <= 0.1)}: at most 0.1)")
    print(f"  p50 1 at a time, ours / SDK: {spread(p50, '{:.2f}')} ({met(med(p50) <= 1)}: at most 1)")
    print(f"  32 in flight / one call (batch p50 / p50): ours {spread(x32, '{:.1f}')}x "
          f"({met(med(x32) < 4)}: under 4x); SDK {spread(x32_sdk, '{:.1f}')}x")
    if t == "http":
        # Per call of the whole client run (warm-up, initialize and batches included).
        n = 100 + int(calls) + 32 * int(batches)
        for who, rs in [("ours", ours), ("SDK ", sdk)]:
            srv = [int(l) / int(tick) / n * 1e6 for l in open(f"{out}/{who.strip().lower()}_http_server")]
            floor = [32 * c / r["p50"] for c, r in zip(srv, rs)]
            print(f"  server CPU per call with {who.strip()} as client: {spread(srv, '{:.0f}')}; "
                  f"32 calls of it alone are {spread(floor, '{:.1f}')}x that client's p50")
PY
