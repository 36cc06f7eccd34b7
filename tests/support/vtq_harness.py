#!/usr/bin/env python3
"""A scriptable supervisor for the tests of the supervisor protocol.

Speaks the three links: "stdio" (one JSON line per message on its standard
streams), "http" (each message a POST; prints "PORT <n>" first) and "ws"
(one text message per message; prints "PORT <n>" first). "wss" is "ws" over
TLS: a self-signed certificate for 127.0.0.1 and localhost, made with the
openssl command into --tls-dir as cert.pem and key.pem. Loopback only;
it ends when its standard input closes (http, ws), at end of input (stdio)
or after --lifetime seconds, whichever comes first.

    vtq_harness.py --link ws --scenario '<json>' --record /tmp/received.jsonl
    vtq_harness.py --link wss --tls-dir /tmp/certs ...

The scenario is a JSON object:

    "handshake": <step>             the answer to "vtq/handshake"
    "events": {"pre_action": [<step>, ...], ...}
                                    per event kind, one step per request in
                                    order; the last one repeats
    "at_start": {"log": "text", "non_utf8": true, "exit": true}
                                    stdio: lines printed (or exiting) before
                                    anything is read
    "refuse_upgrade": 401           ws: refuse the opening handshake
    "stop_reading": true            ws, stdio: read nothing after the handshake
    "reverse": n                    ws, stdio: hold the answers until n
                                    requests wait, then answer the newest first

A step says how to answer one request (all keys optional):

    "decision": "block", ... fields  the result is this decision object
    "result": <json>                 the result member as given
    "omit_result": true              a response with neither result nor error
    "error": {"code": 1, "message": "no"}
    "raw": "text"                    send this text in place of a response
    "pretty": true                   the response spread over several lines
    "before": ["text", ...]          lines or messages sent first (log lines)
    "unknown_id": true               first answer with an id nobody asked for
    "non_utf8": true                 stdio: a line of invalid UTF-8 first
    "long_line": n                   stdio: a line of n bytes first
    "delay_ms": n                    wait before answering
    "silent": true                   never answer
    "close": true                    ws: close the connection; stdio: exit
    "status": 503, "body": "text"    http: answer with this status and body
    "echo": true                     block with the payload's "tag" as reason
    "padding": n                     the result gets a member "padding" of n
                                     bytes (after the id)
    "binary_first": true             ws: a binary message first

Without a step a handshake gets a valid handshake result and an event the
decision "allow". Every message received is appended to the record file as
one JSON line: {"message": <the message>} plus "headers" (http, the request
headers, names in lower case) or, for the opening of a ws connection,
{"connect": "<path and query>"}.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

HANDSHAKE_RESULT = {
    "protocol_version": "2.0",
    "harness_info": {"name": "test-harness", "version": "1.0", "capabilities": ["pre_action"]},
    "session_token": "tok",
}


class Script:
    def __init__(self, scenario: dict[str, Any], record: str | None) -> None:
        self.scenario = scenario
        self.record_path = record
        self.lock = threading.Lock()
        self.taken: dict[str, int] = {}

    def record(self, entry: dict[str, Any]) -> None:
        if not self.record_path:
            return
        with self.lock, open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def step_for(self, message: dict[str, Any]) -> dict[str, Any]:
        if message.get("method") == "vtq/handshake":
            return self.scenario.get("handshake", {})
        kind = (message.get("params") or {}).get("event_type", "")
        steps = self.scenario.get("events", {}).get(kind, [])
        if isinstance(steps, dict):
            steps = [steps]
        if not steps:
            return {}
        with self.lock:
            i = self.taken.get(kind, 0)
            self.taken[kind] = i + 1
        return steps[min(i, len(steps) - 1)]

    @staticmethod
    def response(message: dict[str, Any], step: dict[str, Any]) -> str:
        if "raw" in step:
            return step["raw"]
        reply: dict[str, Any] = {"jsonrpc": "2.0", "id": message.get("id")}
        if "error" in step:
            reply["error"] = step["error"]
        if step.get("echo"):
            tag = ((message.get("params") or {}).get("payload") or {}).get("tag")
            reply["result"] = {"decision": "block", "reason": str(tag)}
        elif "result" in step:
            reply["result"] = step["result"]
        elif "decision" in step:
            reply["result"] = {k: v for k, v in step.items() if k not in CONTROL_KEYS}
        elif not step.get("omit_result") and "error" not in step:
            is_handshake = message.get("method") == "vtq/handshake"
            reply["result"] = HANDSHAKE_RESULT if is_handshake else {"decision": "allow"}
        if "padding" in step and isinstance(reply.get("result"), dict):
            reply["result"] = {**reply["result"], "padding": "x" * step["padding"]}
        return json.dumps(reply, indent=2 if step.get("pretty") else None)

    @staticmethod
    def preamble(message: dict[str, Any], step: dict[str, Any]) -> list[str]:
        lines = list(step.get("before", []))
        if step.get("unknown_id"):
            stray = {"jsonrpc": "2.0", "id": "no-such-id", "result": {"decision": "block", "reason": "x"}}
            lines.append(json.dumps(stray))
        return lines


CONTROL_KEYS = {
    "long_line", "echo", "binary_first", "before", "unknown_id", "non_utf8",
    "delay_ms", "silent", "close", "status", "body", "pretty", "padding",
}


class Dispatcher:
    """Records each message of one connection and answers its requests by the
    script: each answer in a task of its own, or held back and given newest
    first when the scenario asks for "reverse"."""

    def __init__(self, script: Script, answer: Any) -> None:
        self.script = script
        self.answer = answer
        self.held: list[tuple[dict[str, Any], dict[str, Any]]] = []
        self.tasks: set[asyncio.Task[None]] = set()

    async def take(self, text: str | bytes) -> None:
        message = json.loads(text)
        self.script.record({"message": message})
        if "id" not in message:
            return
        step = self.script.step_for(message)
        reverse = self.script.scenario.get("reverse", 0)
        if reverse and message.get("method") != "vtq/handshake":
            self.held.append((message, step))
            if len(self.held) >= reverse:
                for m, s in reversed(self.held):
                    await self.answer(m, s)
                self.held.clear()
            return
        task = asyncio.ensure_future(self.answer(message, step))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)


# ---- stdio -----------------------------------------------------------------


async def serve_stdio(script: Script) -> None:
    out = sys.stdout.buffer
    start = script.scenario.get("at_start", {})
    if start.get("log"):
        out.write(start["log"].encode() + b"\n")
    if start.get("non_utf8"):
        out.write(b"\xff\xfe not text\n")
    out.flush()
    if start.get("exit"):
        os._exit(0)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    write_lock = asyncio.Lock()

    async def write(data: bytes) -> None:
        async with write_lock:
            try:
                out.write(data)
                out.flush()
            except (BrokenPipeError, ConnectionResetError):
                os._exit(0)  # the agent has gone

    async def answer(message: dict[str, Any], step: dict[str, Any]) -> None:
        await asyncio.sleep(step.get("delay_ms", 0) / 1000)
        if step.get("close"):
            os._exit(0)
        for line in Script.preamble(message, step):
            await write(line.encode() + b"\n")
        if step.get("non_utf8"):
            await write(b"\xff\xfe not text\n")
        if step.get("long_line"):
            await write(b"x" * step["long_line"] + b"\n")
        if not step.get("silent"):
            await write(Script.response(message, step).encode() + b"\n")

    dispatcher = Dispatcher(script, answer)
    while True:
        line = await reader.readline()
        if not line:
            break
        await dispatcher.take(line)
        if script.scenario.get("stop_reading"):
            await asyncio.Event().wait()


# ---- websocket -------------------------------------------------------------


def tls_context(directory: str) -> ssl.SSLContext:
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


async def serve_ws(script: Script, tls: ssl.SSLContext | None = None) -> None:
    from websockets.asyncio.server import serve
    from websockets.datastructures import Headers
    from websockets.http11 import Response

    def process_request(connection: Any, request: Any) -> Any:
        script.record({"connect": request.path})
        status = script.scenario.get("refuse_upgrade")
        if status:
            return Response(status, "Refused", Headers([("Content-Length", "7")]), b"refused")
        return None

    async def handler(ws: Any) -> None:
        async def answer(message: dict[str, Any], step: dict[str, Any]) -> None:
            await asyncio.sleep(step.get("delay_ms", 0) / 1000)
            if step.get("close"):
                await ws.close()
                return
            if step.get("binary_first"):
                await ws.send(b"\x00\x01")
            for text in Script.preamble(message, step):
                await ws.send(text)
            if not step.get("silent"):
                await ws.send(Script.response(message, step))

        dispatcher = Dispatcher(script, answer)
        try:
            async for text in ws:
                if not isinstance(text, bytes):
                    await dispatcher.take(text)
                if script.scenario.get("stop_reading"):
                    await asyncio.Event().wait()
        except Exception:
            pass

    async with serve(handler, "127.0.0.1", 0, process_request=process_request, ssl=tls) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"PORT {port}", flush=True)
        await wait_stdin_closed()


async def wait_stdin_closed() -> None:
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)


# ---- http ------------------------------------------------------------------


def serve_http(script: Script) -> None:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go out in two writes: without this the body
        # waits for the client's delayed acknowledgement of the head (40 ms).
        disable_nagle_algorithm = True

        def log_message(self, *args: Any) -> None:
            pass

        def do_POST(self) -> None:
            length = int(self.headers.get("Content-Length", "0"))
            message = json.loads(self.rfile.read(length) or b"null")
            headers = {k.lower(): v for k, v in self.headers.items()}
            script.record({"message": message, "headers": headers, "path": self.path})
            step = script.step_for(message) if "id" in message else {}
            time.sleep(step.get("delay_ms", 0) / 1000)
            if step.get("close"):
                self.close_connection = True
                return
            if "id" not in message and "status" not in step:
                body = b""
                status = 202
            else:
                status = step.get("status", 200)
                body = step["body"].encode() if "body" in step else Script.response(message, step).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.buffer.read()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--link", choices=["stdio", "http", "ws", "wss"], required=True)
    parser.add_argument("--tls-dir")
    parser.add_argument("--scenario", default="{}")
    parser.add_argument("--record")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()
    threading.Timer(args.lifetime, lambda: os._exit(3)).start()
    script = Script(json.loads(args.scenario), args.record)
    if args.link == "http":
        serve_http(script)
    elif args.link == "ws":
        asyncio.run(serve_ws(script))
    elif args.link == "wss":
        asyncio.run(serve_ws(script, tls_context(args.tls_dir)))
    else:
        asyncio.run(serve_stdio(script))
    os._exit(0)


if __name__ == "__main__":
    main()
