"""Stream latency: from the mock writing a text event's bytes to the Python
consumer holding that text delta, p50 and p99, beside the peers and beside a
plain Python socket reading the same bytes (the floor over loopback).

The mock writes each delta's text as its CLOCK_MONOTONIC time, taken just
before the write; the consumer reads the same clock when the delta reaches
it. Events are GAP_US apart, so each one meets an idle pipeline, as a
model's tokens do. Goal: ours p50 within 2x of the plain socket's and at
least 2.5x ahead of the fastest peer's (all measured in the same round).

Beside it, the client CPU per streamed chunk (the process's CPU over the
streams, over the chunks received), with the chunks sent at once and with
them SPACED_MS apart as providers send them (SPACED_STREAMS streams of
SPACED_EVENTS chunks). Goal: ours at most 60 us a chunk when spaced; the
plain socket's own CPU per chunk in the same round is printed beside it, as
the floor that figure stands on, and each client's voluntary context
switches per chunk (the plain socket's one wake a chunk is the floor). For
both gaps (GAP_US and SPACED_MS) ours is also given as a ratio to the plain
socket's CPU per chunk. Goal: within 1.5x.
Min-max of ROUNDS rounds, pinned and unpinned (harness.py)."""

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
SPACED_MS = int(os.environ.get("SPACED_MS", "20"))
SPACED_STREAMS = int(os.environ.get("SPACED_STREAMS", "2"))
SPACED_EVENTS = int(os.environ.get("SPACED_EVENTS", "50"))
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
    cpu = time.process_time()
    switches = harness.voluntary_switches()
    for i in range(args.streams):
        client.stream(f"Stream {i}.", on_text)
    cpu = time.process_time() - cpu
    switched = harness.switches_since(switches)
    if len(latencies) != args.streams * args.events:
        raise SystemExit(f"received {len(latencies)} deltas of {args.streams * args.events}")
    harness.emit(
        {
            "p50_us": harness.percentile(latencies, 50),
            "p99_us": harness.percentile(latencies, 99),
            "chunk_cpu_us": cpu / len(latencies) * 1e6,
            "chunk_switches": switched / len(latencies),
        }
    )


def extra(parser) -> None:
    parser.add_argument("--streams", type=int, default=STREAMS)
    parser.add_argument("--events", type=int, default=EVENTS)


def measured(gap_us: int, streams: int, events: int) -> dict:
    """Every client against a mock sending `events` chunks `gap_us` apart."""
    mock = ("--mode", "stream", "--events", str(events), "--gap-us", str(gap_us))
    sizes = ("--streams", str(streams), "--events", str(events))
    with harness.workspace() as (root, _), harness.mock_provider(*mock) as url:
        return harness.run_rounds(__file__, [*harness.IMPLS, RAW], url, root, *sizes)


def main() -> None:
    args = harness.child_args(__doc__, extra)
    if args.impl:
        return measure(args)
    figures = [
        (f"{GAP_US} us apart", GAP_US, STREAMS, EVENTS, True),
        ("sent at once", 0, STREAMS, EVENTS, False),
        (f"{SPACED_MS} ms apart", SPACED_MS * 1000, SPACED_STREAMS, SPACED_EVENTS, False),
    ]
    for what, gap_us, streams, events, latency in figures:
        results = measured(gap_us, streams, events)
        print(f"streamed chunks {what}, {streams} streams of {events}, min-max of {harness.ROUNDS} rounds:")
        for mode, by_impl in results.items():
            for impl, r in by_impl.items():
                if "p50_us" in r:
                    print(f"  {mode:<8} {impl:<12} to the consumer p50 {harness.spread(r['p50_us'])} us, "
                          f"p99 {harness.spread(r['p99_us'])} us; CPU {harness.spread(r['chunk_cpu_us'])} us/chunk; "
                          f"voluntary switches {harness.spread(r['chunk_switches'], 5, 2)}/chunk")
            harness.describe_failures(by_impl)
            ours, floor = by_impl["qavo_code"], by_impl[RAW]
            if "p50_us" not in ours:
                continue
            line = f"  {mode:<8} ours"
            if latency:
                if "p50_us" in floor:
                    worst = ours["p50_us"][1] / floor["p50_us"][0]
                    line += f" p50 / plain socket {ours['p50_us'][0] / floor['p50_us'][1]:.2f}-{worst:.2f} " \
                            f"{harness.goal(worst <= 2)} (<= 2x)"
                if peer := harness.fastest_peer_spread(by_impl, "p50_us"):
                    lo, hi = harness.ratio_spread(peer[1], ours["p50_us"])
                    line += f"; fastest peer ({peer[0]}) / ours {lo:.2f}-{hi:.2f} {harness.goal(lo >= 2.5)} (>= 2.5x)"
            else:
                if gap_us:
                    line += f" CPU per chunk {harness.goal(ours['chunk_cpu_us'][1] <= 60)} (<= 60 us)"
                    if "chunk_cpu_us" in floor:
                        line += f"; plain socket {harness.spread(floor['chunk_cpu_us'])} us/chunk"
            if gap_us and "chunk_cpu_us" in floor:
                # Both figures of one round share the machine's state; the
                # spread pairs each client's best round with the other's worst.
                worst = ours["chunk_cpu_us"][1] / floor["chunk_cpu_us"][0]
                line += f"; CPU per chunk / plain socket {ours['chunk_cpu_us'][0] / floor['chunk_cpu_us'][1]:.2f}-" \
                        f"{worst:.2f} {harness.goal(worst <= 1.5)} (<= 1.5x)"
                if peer := harness.fastest_peer_spread(by_impl, "chunk_cpu_us"):
                    lo, hi = harness.ratio_spread(peer[1], ours["chunk_cpu_us"])
                    line += f"; CPU per chunk fastest peer ({peer[0]}) / ours {lo:.2f}-{hi:.2f}"
            print(line)


if __name__ == "__main__":
    sys.exit(main())
