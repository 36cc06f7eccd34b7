#!/usr/bin/env python3
"""One round of the tool-call benchmark with the least a Python client can
do over the server's pipe: per call `json.dumps`, one write, a blocking
read of one line and `json.loads`, nothing else (no validation, no
tasks, no threads). It is the floor under any client written in Python and
the reference the module's calls from Python are held to; same calls,
same one JSON line as mcp_driver.cpp.

    floor_client.py stdio <tool> <calls> <batches> <server command> [args...]

32 in flight: the 32 requests written, then the 32 answers read as they
come, each matched by its id.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time

from client_measure import IN_FLIGHT, WARMUP, mark, summary


class Pipe:
    def __init__(self, command: list[str]) -> None:
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.out = self.proc.stdin
        self.inp = self.proc.stdout
        self.next_id = 0

    def send(self, method: str, params: dict | None = None, notify: bool = False) -> int:
        msg = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            msg["params"] = params
        if not notify:
            self.next_id += 1
            msg["id"] = self.next_id
        self.out.write(json.dumps(msg).encode() + b"\n")
        return self.next_id

    def reply(self) -> dict:
        """The next response; whatever else the server says is passed over."""
        while True:
            line = self.inp.readline()
            if not line:
                raise SystemExit("the server closed its output")
            msg = json.loads(line)
            if "id" in msg and "method" not in msg:
                return msg

    def close(self) -> None:
        self.out.close()
        self.proc.wait(timeout=10)


def check(msg: dict, text: str) -> None:
    result = msg.get("result") or {}
    content = result.get("content") or [{}]
    if result.get("isError") or content[0].get("text") != text:
        raise SystemExit(f"echo gave {msg!r} for {text!r}")


def call(pipe: Pipe, tool: str, text: str) -> float:
    start = time.perf_counter()
    pipe.send("tools/call", {"name": tool, "arguments": {"text": text}})
    pipe.out.flush()
    check(pipe.reply(), text)
    return time.perf_counter() - start


def batch(pipe: Pipe, tool: str, b: int) -> list[float]:
    sent, texts = {}, {}
    for i in range(IN_FLIGHT):
        text = f"batch {b} {i}"
        start = time.perf_counter()
        rid = pipe.send("tools/call", {"name": tool, "arguments": {"text": text}})
        sent[rid], texts[rid] = start, text
    pipe.out.flush()
    lat = []
    for _ in range(IN_FLIGHT):
        msg = pipe.reply()
        check(msg, texts.pop(msg["id"]))
        lat.append(time.perf_counter() - sent[msg["id"]])
    return lat


def main(argv: list[str]) -> dict:
    transport, tool, calls, batches = argv[0], argv[1], int(argv[2]), int(argv[3])
    if transport != "stdio":
        raise SystemExit("the floor client speaks over a child's pipe only")
    pipe = Pipe(argv[4:])
    try:
        pipe.send("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                 "clientInfo": {"name": "floor", "version": "1"}})
        pipe.out.flush()
        if "result" not in pipe.reply():
            raise SystemExit("initialize failed")
        pipe.send("notifications/initialized", notify=True)
        for i in range(min(WARMUP, calls)):
            call(pipe, tool, f"warm {i}")
        m0 = mark()
        single = [call(pipe, tool, f"one {i}") for i in range(calls)]
        m1 = mark()
        batch_times, batch_lat = [], []
        for b in range(batches):
            start = time.perf_counter()
            batch_lat.extend(batch(pipe, tool, b))
            batch_times.append(time.perf_counter() - start)
        m2 = mark()
    finally:
        pipe.close()
    return summary(single, batch_times, batch_lat, (m0, m1), (m1, m2))


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1:])), flush=True)
