#!/usr/bin/env bash
# The added time per tool call of a supervised session, over loopback
# WebSocket and HTTP to the scripted supervisor (tests/support/vtq_harness.py,
# which allows everything), beside the same session unsupervised. Each link
# sends prompts of 1 and of 11 tool calls; the difference over 10 is the cost
# of one call, so the per-prompt events cancel out. Medians of each run.
#   BUILD=<build dir> PYTHON=<an interpreter with websockets> bench/supervision/run.sh
set -euo pipefail
BIN="$BUILD/bench/supervision/bench_supervision"
HARNESS="$(dirname "$0")/../../tests/support/vtq_harness.py"
PY="${PYTHON:-python3}"  # the supervisor's interpreter: needs the websockets package
"$PY" -c "import websockets" 2>/dev/null || { echo "supervision: $PY has no websockets package; set PYTHON" >&2; exit 1; }

python3 - "$BIN" "$HARNESS" "$PY" <<'PY'
import json, subprocess, sys

driver, harness, py = sys.argv[1], sys.argv[2], sys.argv[3]
SENDS = 60

def send_ms(link, url, calls):
    args = [driver, f"--link={link}", f"--calls={calls}", f"--sends={SENDS}"] + ([f"--url={url}"] if url else [])
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return json.loads(out)["median_ms"]

def per_call(link):
    if link == "none":
        return send_ms("none", None, 1), send_ms("none", None, 11)
    proc = subprocess.Popen([py, harness, "--link", link, "--lifetime", "300"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        port = proc.stdout.readline().split()[1]
        url = f"{'ws' if link == 'ws' else 'http'}://127.0.0.1:{port}/vtq"
        return send_ms(link, url, 1), send_ms(link, url, 11)
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)

rows = {link: per_call(link) for link in ("none", "ws", "http")}
base = (rows["none"][1] - rows["none"][0]) / 10
print(f"{'link':<6} {'1 call':>9} {'11 calls':>9} {'per call':>9} {'added':>9} {'ratio':>6}")
for link, (one, eleven) in rows.items():
    call = (eleven - one) / 10
    print(f"{link:<6} {one:7.2f}ms {eleven:7.2f}ms {call:7.3f}ms {call - base:7.3f}ms {call / base:6.2f}")
PY
