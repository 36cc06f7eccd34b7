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

from client_measure import IN_FLIGHT, WARMUP, mark, summary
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
    m0 = mark()
    single = [await call(session, tool, f"one {i}") for i in range(calls)]
    m1 = mark()
    batch_times, batch_lat = [], []
    for b in range(batches):
        start = time.perf_counter()
        lat = await asyncio.gather(*(call(session, tool, f"batch {b} {i}") for i in range(IN_FLIGHT)))
        batch_times.append(time.perf_counter() - start)
        batch_lat.extend(lat)
    m2 = mark()
    return summary(single, batch_times, batch_lat, (m0, m1), (m1, m2))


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
