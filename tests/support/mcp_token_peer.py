#!/usr/bin/env python3
"""A tool server of the official `mcp` Python SDK behind OAuth client
credentials, for the tests of calls in flight across a token renewal and of
cancellation.

    python3 mcp_token_peer.py sse|streamable-json [expires_in]

POST /token issues "tok-1", "tok-2" ... (`expires_in` an hour unless given;
the server itself does not expire them); after POST /_token_down it answers
503 instead. Only the newest token is accepted, and none issued before the
last POST /_revoke: anything else gets 401. Tools: `echo` (gives its text back), `hold` (waits until
POST /_release, then gives its key back; a cancelled one is recorded).
GET /_state gives {"issued", "token_requests", "holding", "cancelled": [keys],
"open_gets"}:
`open_gets` counts the GET streams open now. Prints "PORT <n>" once
listening and serves until its standard input closes.
"""

from __future__ import annotations

import asyncio
import json
import logging
import sys

from mcp.server.mcpserver import MCPServer
from mcp_peer import free_port, serve

STATE = {"issued": 0, "token_requests": 0, "token_down": False, "revoked_below": 1, "holding": 0,
         "cancelled": [], "open_gets": 0}
EXPIRES_IN = int(sys.argv[2]) if len(sys.argv) > 2 else 3600
RELEASE: asyncio.Event | None = None


def release_event() -> asyncio.Event:
    global RELEASE
    if RELEASE is None:
        RELEASE = asyncio.Event()
    return RELEASE


def build(mode: str):
    server = MCPServer("token-peer")

    @server.tool()
    def echo(text: str) -> str:
        """Gives the text back."""
        return text

    @server.tool()
    async def hold(key: str) -> str:
        """Waits until released, then gives the key back."""
        STATE["holding"] += 1
        try:
            await release_event().wait()
        except asyncio.CancelledError:
            STATE["cancelled"].append(key)
            raise
        finally:
            STATE["holding"] -= 1
        return key

    if mode == "sse":
        return server.sse_app()
    return server.streamable_http_app(json_response=True)


async def send_json(send, status: int, body) -> None:
    data = json.dumps(body).encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(data)).encode())]})
    await send({"type": "http.response.body", "body": data})


def accepted(scope) -> bool:
    headers = dict(scope.get("headers") or [])
    given = headers.get(b"authorization", b"").decode().removeprefix("Bearer ")
    n = STATE["issued"]
    return n >= STATE["revoked_below"] and given == f"tok-{n}"


def guarded(app):
    async def asgi(scope, receive, send):
        if scope["type"] != "http":
            return await app(scope, receive, send)
        path, method = scope["path"], scope["method"]
        if path == "/token":
            STATE["token_requests"] += 1
            if STATE["token_down"]:
                return await send_json(send, 503, {"error": "temporarily_unavailable"})
            STATE["issued"] += 1
            return await send_json(send, 200, {"access_token": f"tok-{STATE['issued']}",
                                               "token_type": "bearer", "expires_in": EXPIRES_IN})
        if path == "/_state":
            keys = ("issued", "token_requests", "holding", "cancelled", "open_gets")
            return await send_json(send, 200, {k: STATE[k] for k in keys})
        if path == "/_token_down":
            STATE["token_down"] = True
            return await send_json(send, 200, {})
        if path == "/_revoke":
            STATE["revoked_below"] = STATE["issued"] + 1
            return await send_json(send, 200, {})
        if path == "/_release":
            release_event().set()
            return await send_json(send, 200, {})
        if not accepted(scope):
            return await send_json(send, 401, {"error": "invalid_token"})
        if method != "GET":
            return await app(scope, receive, send)
        STATE["open_gets"] += 1
        try:
            return await app(scope, receive, send)
        finally:
            STATE["open_gets"] -= 1

    return asgi


def main() -> int:
    logging.disable(logging.CRITICAL)
    mode = sys.argv[1] if len(sys.argv) > 1 else "sse"
    return serve(guarded(build(mode)), free_port())


if __name__ == "__main__":
    sys.exit(main())
