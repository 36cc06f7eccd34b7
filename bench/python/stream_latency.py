"""Stream latency: from the mock writing a text event's bytes to the Python
consumer holding that text delta, p50 and p99, beside the peers and beside a
plain Python socket reading the same bytes (the floor over loopback).

The mock writes each delta's text as its CLOCK_MONOTONIC time, taken just
before the write; the consumer reads the same clock when the delta reaches
it. Events are GAP_US apart, so each one meets an idle pipeline, as a
model's tokens do. Goal: ours p50 under 200 us."""

from __future__ import annotations

import json
import os
import socket
import sys
import time
from urllib.parse import urlsplit

import harness

STREAMS = int(os.environ.get("STREAMS", "10"))
EVENTS = int(os.environ.get("EVENTS", "100"))
GAP_US = int(os.environ.get("GAP_US", "1000"))
RAW = "raw_socket"


class RawSocketReader:
    """The floor: one request on a plain socket, the deltas cut out of the
    bytes with no more work than finding them."""

    def __init__(self, base_url: str, workspace: str) -> None:
        url = urlsplit(base_url)
        self.address = (url.hostname, url.port)

    def stream(self, prompt: str, on_text) -> None:
        messages = [{"role": "user", "content": prompt}]
        body = json.dumps({"model": "bench-model", "stream": True, "messages": messages})
        head = f"POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: {len(body)}\r\n\r\n"
        with socket.create_connection(self.address) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall((head + body).encode())
            pending = b""
            while data := sock.recv(65536):
                pending += data
                *events, pending = pending.split(b"\n\n")
                for event in events:
                    if b"[DONE]" in event:
                        return
                    at = event.find(b'"content":"')
                    if at >= 0:
                        start = at + len(b'"content":"')
                        on_text(event[start : event.index(b'"', start)].decode())


def measure(args) -> None:
    from clients import CLIENTS

    client = (RawSocketReader if args.impl == RAW else CLIENTS[args.impl])(args.base_url, args.workspace)
    latencies: list[float] = []

    def on_text(text: str) -> None:
        now = time.monotonic_ns()
        latencies.extend((now - int(stamp)) / 1000 for stamp in text.split("|") if stamp)

    client.stream("Warm up.", lambda text: None)
    for i in range(STREAMS):
        client.stream(f"Stream {i}.", on_text)
    if len(latencies) != STREAMS * EVENTS:
        raise SystemExit(f"received {len(latencies)} deltas of {STREAMS * EVENTS}")
    harness.emit({"p50_us": harness.percentile(latencies, 50), "p99_us": harness.percentile(latencies, 99)})


def main() -> None:
    args = harness.child_args(__doc__)
    if args.impl:
        return measure(args)
    impls = [*harness.IMPLS, RAW]
    mock = ("--mode", "stream", "--events", str(EVENTS), "--gap-us", str(GAP_US))
    with harness.workspace() as (root, _), harness.mock_provider(*mock) as url:
        results = harness.run_impls(__file__, impls, url, root)
    print(f"stream event to Python consumer, {STREAMS} streams of {EVENTS} deltas {GAP_US} us apart:")
    for impl, r in results.items():
        if "p50_us" in r:
            print(f"  {impl:<12} p50 {r['p50_us']:8.1f} us; p99 {r['p99_us']:8.1f} us")
    harness.describe_failures(results)
    ours, floor = results["qavo_code"].get("p50_us"), results[RAW].get("p50_us")
    peer = harness.fastest_peer(results, "p50_us")
    if ours is not None:
        line = f"  ours p50 {ours:.1f} us; {harness.goal(ours < 200)} (< 200 us)"
        if floor:
            line += f"; ours / plain socket {ours / floor:.2f}"
        if peer:
            line += f"; fastest peer ({peer[0]}) / ours {peer[1] / ours:.2f}"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
