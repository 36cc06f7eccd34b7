#!/usr/bin/env python3
"""A scripted loopback HTTP server for the tool-server transport tests.

Every request is recorded ({"method", "path", "headers", "body"}) and
answered by the next reply scripted for its method and path (the path
without its query), or by the route's last reply once the list is spent,
or 404. A reply:

    {"status": 200, "headers": {"Content-Type": "..."}, "body": "text"}
    {"status": 200, "chunks": ["data: {...}\\n", "\\n"]}   sent chunked, one flush each
    {"hold": true}                                        head and chunks, then keep the connection open
    {"never": true}                                       never answers (until the client goes)

A chunk may also be {"wait_for": "POST /m", "count": n}: sent nothing, it
holds the stream until n requests to that route have been recorded; or
{"fill": "x", "bytes": n}: n bytes of that text. A held stream the client
closes is recorded as ended (its "METHOD /path").

Control: POST /_script {"POST /token": [reply, ...], ...} (replaces those
routes), GET /_requests, GET /_ended, POST /_reset. Prints "PORT <n>" once
listening and serves until its standard input closes. Standard library only.
"""

from __future__ import annotations

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOCK = threading.Lock()
ROUTES: dict[str, list] = {}
REQUESTS: list = []
ENDED: list = []
STOP = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status: int, body: bytes, ctype: str = "application/json") -> None:
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self) -> None:
        body = self._body()
        path = urlsplit(self.path).path
        if path == "/_script":
            with LOCK:
                ROUTES.update(json.loads(body))
            return self._send(200, b"{}")
        if path == "/_reset":
            with LOCK:
                ROUTES.clear()
                REQUESTS.clear()
                ENDED.clear()
            return self._send(200, b"{}")
        if path == "/_requests":
            with LOCK:
                return self._send(200, json.dumps(REQUESTS).encode())
        if path == "/_ended":
            with LOCK:
                return self._send(200, json.dumps(ENDED).encode())
        key = f"{self.command} {path}"
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path,
                             "headers": [[k, v] for k, v in self.headers.items()],
                             "body": body.decode("utf-8", "replace")})
            replies = ROUTES.get(key)
            reply = None
            if replies:
                reply = replies.pop(0) if len(replies) > 1 else replies[0]
        if reply is None:
            return self._send(404, b"no route", "text/plain")
        if reply.get("never"):
            while not STOP.is_set():
                time.sleep(0.05)
                try:
                    self.connection.settimeout(0.0)
                    if self.connection.recv(1) == b"":
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return
            return
        status = reply.get("status", 200)
        headers = reply.get("headers", {})
        if "chunks" in reply or reply.get("hold"):
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for c in reply.get("chunks", []):
                    if isinstance(c, dict) and "wait_for" in c:
                        while not STOP.is_set():
                            with LOCK:
                                seen = sum(1 for r in REQUESTS
                                           if f"{r['method']} {urlsplit(r['path']).path}" == c["wait_for"])
                            if seen >= c.get("count", 1):
                                break
                            time.sleep(0.01)
                        continue
                    if isinstance(c, dict) and "fill" in c:
                        c = c["fill"] * (c["bytes"] // len(c["fill"]))
                    data = c.encode("utf-8") if isinstance(c, str) else bytes(c)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
                if reply.get("hold"):
                    while not STOP.is_set():
                        time.sleep(0.05)
                        self.connection.settimeout(0.0)
                        try:
                            if self.connection.recv(1) == b"":
                                with LOCK:
                                    ENDED.append(key)
                                return
                        except BlockingIOError:
                            pass
                        except OSError:
                            with LOCK:
                                ENDED.append(key)
                            return
                    return
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            return
        data = reply.get("body", "")
        data = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = _handle


def main() -> int:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    STOP.set()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
