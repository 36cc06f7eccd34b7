#!/usr/bin/env python3
"""The benchmark's tool server, on the official `mcp` Python SDK: `echo`,
which gives its text back at once, and `slow_echo`, which gives it back
after awaiting SLOW_MS milliseconds, so that a server able to serve calls side
by side shows it when they are sent side by side.

    python3 echo_server.py stdio   serves over standard input and output
    python3 echo_server.py http    streamable HTTP at http://127.0.0.1:<port>/mcp;
                                   prints "PORT <n>" once it accepts
                                   connections, serves until stdin closes
"""

from __future__ import annotations

import logging
import os
import socket
import sys
import threading
import time

import anyio
from mcp.server.mcpserver import MCPServer

server = MCPServer("bench-echo")
SLOW_MS = int(os.environ.get("SLOW_MS", "20"))


@server.tool()
def echo(text: str) -> str:
    """Gives the text back."""
    return text


@server.tool()
async def slow_echo(text: str) -> str:
    """Gives the text back after SLOW_MS milliseconds."""
    await anyio.sleep(SLOW_MS / 1000)
    return text


def serve_http() -> int:
    import uvicorn

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    http = uvicorn.Server(
        uvicorn.Config(server.streamable_http_app(), host="127.0.0.1", port=port, log_level="warning")
    )
    thread = threading.Thread(target=http.run, daemon=True)
    thread.start()
    # uvicorn sets `started` once its socket listens; bounded, so a server
    # that never comes up fails the run instead of hanging it.
    deadline = time.monotonic() + 30
    while not http.started:
        if time.monotonic() > deadline or not thread.is_alive():
            print("NOT LISTENING", flush=True)
            return 1
        time.sleep(0.02)
    print(f"PORT {port}", flush=True)
    sys.stdin.read()
    http.should_exit = True
    thread.join(timeout=5)
    return 0


if __name__ == "__main__":
    # A per-request log line would be server work on every call.
    logging.disable(logging.CRITICAL)
    if sys.argv[1:] == ["http"]:
        sys.exit(serve_http())
    server.run("stdio")
