#!/usr/bin/env python3
"""One round of the tool-call benchmark with the official SDK's
`ClientSession`: the same calls as mcp_driver.cpp, printed as the same one
JSON line.

    sdk_client.py stdio <tool> <calls> <batches> <server command> [args...]
    sdk_client.py http <tool> <calls> <batches> <url>

<tool> is the server's `echo` or `slow_echo`.
"""

from __future__ import annotations

import asyncio
import json
import sys
import time

from client_measure import IN_FLIGHT, WARMUP, cpu, pct, switches
from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client
from mcp.client.streamable_http import streamable_http_client


async def call(session: ClientSession, tool: str, text: str) -> float:
    start = time.perf_counter()
    result = await session.call_tool(tool, {"text": text})
    took = time.perf_counter() - start
    got = result.content[0].text if result.content else None
    if result.is_error or got != text:
        raise SystemExit(f"echo gave {got!r} for {text!r}")
    return took


async def bench(session: ClientSession, tool: str, calls: int, batches: int) -> dict:
    await session.initialize()
    for i in range(min(WARMUP, calls)):
        await call(session, tool, f"warm {i}")
    c0, s0 = cpu(), switches()
    single = [await call(session, tool, f"one {i}") for i in range(calls)]
    c1, s1 = cpu(), switches()
    batch_times, batch_lat = [], []
    for b in range(batches):
        start = time.perf_counter()
        lat = await asyncio.gather(*(call(session, tool, f"batch {b} {i}") for i in range(IN_FLIGHT)))
        batch_times.append(time.perf_counter() - start)
        batch_lat.extend(lat)
    c2, s2 = cpu(), switches()
    us = 1e6
    return {
        "p50": pct(single, 0.5) * us,
        "p99": pct(single, 0.99) * us,
        "cpu": (c1 - c0) / calls * us,
        "batch_p50": pct(batch_times, 0.5) * us,
        "batch_p99": pct(batch_times, 0.99) * us,
        "in_flight_p50": pct(batch_lat, 0.5) * us,
        "in_flight_p99": pct(batch_lat, 0.99) * us,
        "in_flight_cpu": (c2 - c1) / (batches * IN_FLIGHT) * us,
        "csw": (s1 - s0) / calls,
        "in_flight_csw": (s2 - s1) / (batches * IN_FLIGHT),
    }


async def main(argv: list[str]) -> dict:
    tool, calls, batches = argv[1], int(argv[2]), int(argv[3])
    if argv[0] == "stdio":
        transport = stdio_client(StdioServerParameters(command=argv[4], args=argv[5:]))
    else:
        transport = streamable_http_client(argv[4])
    async with transport as streams:
        async with ClientSession(streams[0], streams[1]) as session:
            return await bench(session, tool, calls, batches)


if __name__ == "__main__":
    print(json.dumps(asyncio.run(main(sys.argv[1:]))), flush=True)
