#!/usr/bin/env python3
"""A real tool server for the HTTP transport tests, built on the official
`mcp` Python SDK (so the peer is not ours).

    python3 mcp_peer.py sse              HTTP with server-sent events (/sse, /messages/)
    python3 mcp_peer.py streamable-json  streamable HTTP at /mcp, answers as JSON bodies
    python3 mcp_peer.py streamable-sse   streamable HTTP at /mcp, answers as event streams
    python3 mcp_peer.py streamable-stateless   the same without sessions

Tools: `echo` (gives its text back), `fail` (raises), `slow` (sleeps for the
given seconds), `pinger` (pings the client before it answers). Picks a free
loopback port (or takes the one given as the second argument, so that a
test can restart the server where it was), polls it until the server
accepts connections (bounded), then prints "PORT <n>" and serves until
killed or until its standard input closes.
"""

from __future__ import annotations

import asyncio
import logging
import socket
import sys
import threading
import time

import uvicorn
from mcp.server.mcpserver import Context, MCPServer


def build(mode: str):
    server = MCPServer("peer")

    @server.tool()
    def echo(text: str) -> str:
        """Gives the text back."""
        return text

    @server.tool()
    def fail() -> str:
        """Always fails."""
        raise RuntimeError("this tool always fails")

    @server.tool()
    async def slow(seconds: float) -> str:
        """Sleeps, then answers."""
        await asyncio.sleep(seconds)
        return "done"

    @server.tool()
    async def pinger(ctx: Context) -> str:
        """Pings the client, then answers."""
        await ctx.session.send_ping()
        return "pinged"

    if mode == "sse":
        return server.sse_app()
    return server.streamable_http_app(json_response=(mode == "streamable-json"),
                                      stateless_http=(mode == "streamable-stateless"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port: int, bound: float = 30.0) -> bool:
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def serve(app, port: int) -> int:
    """Serves `app` on loopback `port`: prints "PORT <n>" once listening and
    goes on until standard input closes (the test ends us so, or kills us)."""
    config = uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="on")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    if not wait_listening(port):
        print("NOT LISTENING", flush=True)
        return 1
    print(f"PORT {port}", flush=True)
    sys.stdin.read()
    server.should_exit = True
    thread.join(timeout=5)
    return 0


def main() -> int:
    # The failing tool's traceback is expected; keep the test output clean.
    logging.disable(logging.CRITICAL)
    mode = sys.argv[1] if len(sys.argv) > 1 else "sse"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else free_port()
    return serve(build(mode), port)


if __name__ == "__main__":
    sys.exit(main())
