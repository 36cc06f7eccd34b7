#!/usr/bin/env python3
"""One round of the tool-call benchmark as a Python user makes the calls,
through the qavo_code module: the same calls as mcp_driver.cpp, printed as
the same one JSON line, plus a model turn that calls the tool.

    py_client.py stdio <tool> <calls> <batches> <turns> <server command> [args...]
    py_client.py http <tool> <calls> <batches> <turns> <url>

`Session.tool("mcp__bench__<tool>", ...)`, one at a time and 32 in flight
(from 32 threads, as a synchronous caller has them). Then <turns> model
turns against bench/python/mock_provider.py: each prompt gets one call of
the server's echo, then the text "done"; the same turns calling the
built-in `read` of a small file give the turn's cost without the tool
server, so that the difference is what the tool-server call adds. Every
answer is checked. CPU is this process's own: the providers and a stdio
server are children or other processes.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from client_measure import IN_FLIGHT, WARMUP, cpu, mark, pct, summary

HERE = Path(__file__).resolve().parent
MOCK = HERE.parent / "python" / "mock_provider.py"
LINE = "bench-echo-line"


def server_hcl(transport: str, target: list[str]) -> str:
    if transport == "stdio":
        args = ", ".join(json.dumps(a) for a in target[1:])
        spec = f'type = "stdio"\n    command = {json.dumps(target[0])}\n    args = [{args}]'
    else:
        spec = f'type = "streamable-http"\n    url = {json.dumps(target[0])}'
    return f"""
mcp_servers {{
  name = "bench"
  transport = {{
    {spec}
  }}
  tool_timeout_secs = 60
}}
"""


def agent_hcl(base_url: str, servers: str) -> str:
    return f"""
default_model = "openai/bench-model"
providers {{
  name = "openai"
  api_key = "sk-bench"
  base_url = "{base_url}"
  models {{
    id = "bench-model"
  }}
}}
{servers}
"""


class Mock:
    """A mock provider process whose turns call `tool` with `tool_input`."""

    def __init__(self, read_path: str, tool: str, tool_input: dict) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, str(MOCK), "--mode", "turn", "--read-path", read_path, "--tool", tool,
             "--tool-input", json.dumps(tool_input)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise SystemExit(f"the mock provider did not start: {line!r}")
        self.url = f"http://127.0.0.1:{line.split()[1]}"

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def call(session, name: str, text: str) -> float:
    start = time.perf_counter()
    result = session.tool(name, {"text": text})
    took = time.perf_counter() - start
    if result.exit_code != 0 or result.output != text:
        raise SystemExit(f"{name} gave {result.output!r} for {text!r}")
    return took


def calls_round(session, tool: str, calls: int, batches: int) -> dict:
    name = f"mcp__bench__{tool}"
    if name not in session.tool_names():
        raise SystemExit(f"{name} is not offered: {session.mcp_status()}")
    for i in range(min(WARMUP, calls)):
        call(session, name, f"warm {i}")
    m0 = mark()
    single = [call(session, name, f"one {i}") for i in range(calls)]
    m1 = mark()
    batch_times, batch_lat = [], []
    with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as pool:
        # The threads are started before the count begins.
        list(pool.map(lambda i: call(session, name, f"pool {i}"), range(IN_FLIGHT)))
        m2 = mark()
        for b in range(batches):
            start = time.perf_counter()
            lat = list(pool.map(lambda i, b=b: call(session, name, f"batch {b} {i}"), range(IN_FLIGHT)))
            batch_times.append(time.perf_counter() - start)
            batch_lat.extend(lat)
        m3 = mark()
    return summary(single, batch_times, batch_lat, (m0, m1), (m2, m3))


def turns_round(agent, workspace: str, turns: int) -> tuple[list[float], float]:
    """Latencies and CPU per turn of `turns` prompts, each in a fresh session."""
    for i in range(min(10, turns)):
        if agent.session(workspace, permissive=True).send(f"warm {i}").text != "done":
            raise SystemExit("a warm-up turn did not end with the tool's output")
    lat = []
    c0 = cpu()
    for i in range(turns):
        session = agent.session(workspace, permissive=True)
        start = time.perf_counter()
        text = session.send(f"turn {i}").text
        lat.append(time.perf_counter() - start)
        if text != "done":
            raise SystemExit(f"turn {i} answered {text!r}")
    return lat, (cpu() - c0) / turns


def main(argv: list[str]) -> dict:
    import qavo_code

    transport, tool, calls, batches, turns = argv[0], argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    target = argv[5:]
    with tempfile.TemporaryDirectory() as workspace:
        small = os.path.join(workspace, "small.txt")
        Path(small).write_text(f"a small file\n{LINE}\n")
        echo = Mock(small, "mcp__bench__echo", {"text": LINE})
        read = Mock(small, "read", {"file_path": small})
        try:
            agent = qavo_code.Agent.create(agent_hcl(echo.url, server_hcl(transport, target)))
            session = agent.session(workspace, permissive=True)
            out = calls_round(session, tool, calls, batches)
            if tool == "echo" and turns:
                lat, per_turn = turns_round(agent, workspace, turns)
                plain = qavo_code.Agent.create(agent_hcl(read.url, ""))
                _, per_read_turn = turns_round(plain, workspace, turns)
                out.update(
                    turn_p50=pct(lat, 0.5) * 1e6,
                    turn_cpu=per_turn * 1e6,
                    read_turn_cpu=per_read_turn * 1e6,
                )
        finally:
            echo.close()
            read.close()
    return out


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1:])), flush=True)
