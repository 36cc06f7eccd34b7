#!/usr/bin/env python3
"""A tool server over streamable HTTP (JSON answers) behind OAuth client
credentials, with its own token endpoint, for the tests of token renewal.
Standard library only.

    python3 mcp_token_server.py <expires_in> <calls_per_token>

POST /token issues "tok-1", "tok-2" ... with the given `expires_in`; the
server accepts only the newest token, and only while it has not expired
and has served fewer than `calls_per_token` tool calls (0: no such limit).
Any other token gets 401. POST /mcp speaks JSON-RPC: initialize, tools/list
(one tool "who", which answers the token it was called with) and
tools/call; notifications get 202. GET /_state gives the number of tokens
issued and the 401 answers sent. Prints "PORT <n>" once listening and
serves until its standard input closes.
"""

from __future__ import annotations

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EXPIRES_IN = int(sys.argv[1]) if len(sys.argv) > 1 else 3600
CALLS_PER_TOKEN = int(sys.argv[2]) if len(sys.argv) > 2 else 0
LOCK = threading.Lock()
STATE = {"issued": 0, "refused": 0, "token": None, "deadline": 0.0, "calls": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status: int, body: dict | None = None) -> None:
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_state":
            with LOCK:
                return self.reply(200, {"issued": STATE["issued"], "refused": STATE["refused"]})
        # No event stream for notifications.
        self.reply(405)

    def do_DELETE(self):
        self.reply(200)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/token":
            with LOCK:
                STATE["issued"] += 1
                STATE["token"] = f"tok-{STATE['issued']}"
                STATE["deadline"] = time.monotonic() + EXPIRES_IN
                STATE["calls"] = 0
                token = STATE["token"]
            return self.reply(200, {"access_token": token, "token_type": "bearer", "expires_in": EXPIRES_IN})
        message = json.loads(body)
        given = self.headers.get("Authorization", "").removeprefix("Bearer ")
        is_call = message.get("method") == "tools/call"
        with LOCK:
            fresh = given == STATE["token"] and time.monotonic() < STATE["deadline"]
            if fresh and is_call and CALLS_PER_TOKEN:
                fresh = STATE["calls"] < CALLS_PER_TOKEN
                STATE["calls"] += 1
            if not fresh:
                STATE["refused"] += 1
        if not fresh:
            return self.reply(401, {"error": "invalid_token"})
        if "id" not in message:
            return self.reply(202)
        method = message["method"]
        if method == "initialize":
            result = {
                "protocolVersion": "2024-11-05",
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "token-server", "version": "1"},
            }
        elif method == "tools/list":
            result = {"tools": [{"name": "who", "inputSchema": {"type": "object"}}]}
        elif method == "tools/call":
            result = {"content": [{"type": "text", "text": given}], "isError": False}
        else:
            return self.reply(200, {"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no"}})
        self.reply(200, {"jsonrpc": "2.0", "id": message["id"], "result": result})


def main() -> int:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
