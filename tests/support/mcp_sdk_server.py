"""A tool server built on the official `mcp` Python SDK, run over stdio by
the C++ tests of the tool-server library (a real peer nobody here wrote).

Tools: echo (text), image (a small PNG), fail (raises, so the result has
isError), slow (sleeps the given seconds; with QAVO_TEST_SLOW_LOG set it
appends "start" to that file, and "cancelled" when the client cancels it),
env (the value of an environment variable, or "<unset>"), and quit (ends the
process before answering).
"""
import asyncio
import base64
import os
import sys

from mcp.server.mcpserver import Image, MCPServer

PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
)

server = MCPServer("qavo-test-server", version="0.1.0")


@server.tool(description="Echoes its text")
def echo(text: str) -> str:
    return "echo: " + text


@server.tool(description="Returns a one-pixel PNG")
def image() -> Image:
    return Image(data=PNG, format="png")


@server.tool(description="Always fails")
def fail() -> str:
    raise ValueError("this tool always fails")


@server.tool(description="Sleeps, then answers")
async def slow(seconds: float) -> str:
    log = os.environ.get("QAVO_TEST_SLOW_LOG")
    note = (lambda word: open(log, "a").write(word + "\n")) if log else (lambda word: None)
    note("start")
    try:
        await asyncio.sleep(seconds)
    except asyncio.CancelledError:
        note("cancelled")
        raise
    return "woke"


@server.tool(description="Reads an environment variable")
def env(name: str) -> str:
    return os.environ.get(name, "<unset>")


@server.tool(description="Ends the server at once")
def quit() -> str:
    sys.stdout.flush()
    os._exit(3)


if __name__ == "__main__":
    # Tests that hold the server to a short request limit wait for this file,
    # so a slow interpreter start on a loaded machine is not taken for a
    # slow server.
    if ready := os.environ.get("QAVO_TEST_READY_FILE"):
        open(ready, "w").close()
    server.run("stdio")
