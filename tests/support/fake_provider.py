#!/usr/bin/env python3
"""A loopback model provider for tests and the demo.

Speaks both wire protocols the clients use: the Messages protocol at
POST /v1/messages and the chat-completions protocol at any path ending in
/chat/completions, each waiting or streamed (server-sent events) as the
request's "stream" flag asks. Standard library only.

Replies come from a script, one per model request, in order:

    {"text": "Hello"}                                  a text reply
    {"tool_calls": [{"id": "t1", "name": "read", "input": {"path": "a"}}]}
    {"text": "..", "stop_reason": "max_tokens", "usage": {"input_tokens": 3, "output_tokens": 4}}
    {"status": 429, "body": "slow down", "headers": {"retry-after": "1"}}
    {"raw": ["data: {...}\\n\\n", ...]}                 stream chunks sent as they are
    {"text": "..", "stall_after": 2}                   send 2 chunks, then hang until the client goes
                                                       (FakeProvider.hangs_ended counts those gone)
    {"text": "..", "cut_after": 2}                     send 2 chunks, then drop the connection
    {"text": "..", "chunk_delay_ms": 5}                pause between chunks
    {"text": "..", "delay_ms": 50}                     pause before the response head
    {"refusal": "I can't help with that."}             the model declines: "refusal" stop reason
                                                       (Messages) or the "refusal" field (chat)
    {"reset": true}                                    close the connection without a reply

An empty script answers with "fake reply to: <last user text>". The script
is loaded with POST /_script (a JSON list, appended), cleared with
POST /_reset, and every model request is listed by GET /_requests.

Run it alone ("python3 fake_provider.py [--port N]"; it prints "PORT <n>"
on its first line of output and serves until killed or until its standard
input closes), or import it and use FakeProvider (script(), pending(),
clear(), requests).
"""

from __future__ import annotations

import argparse
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


class _State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.script: list[dict[str, Any]] = []
        self.requests: list[dict[str, Any]] = []
        self.hangs_ended = 0  # held connections that the client closed

    def take(self) -> dict[str, Any] | None:
        with self.lock:
            return self.script.pop(0) if self.script else None


def _last_user_text(messages: list[Any]) -> str:
    for message in reversed(messages or []):
        if not isinstance(message, dict) or message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        if isinstance(content, list):
            texts = [b.get("text", "") for b in content if isinstance(b, dict) and b.get("type") == "text"]
            if texts:
                return "".join(texts)
    return ""


def _sse(data: Any, event: str | None = None) -> str:
    head = f"event: {event}\n" if event else ""
    return head + "data: " + json.dumps(data, separators=(",", ":")) + "\n\n"


def _pieces(text: str, size: int = 8, most: int = 256) -> list[str]:
    """The text in pieces of `size` characters, so that a stream's deltas cut
    words and JSON apart; a long text in at most `most` pieces, so that a
    megabyte argument is a few hundred events to write and read, not a
    hundred thousand."""
    size = max(size, -(-len(text) // most))
    return [text[i : i + size] for i in range(0, len(text), size)]


def _reply_text(step: dict[str, Any], prompt: str) -> str | None:
    if "refusal" in step:
        return step.get("text")
    return step.get("text", None if "tool_calls" in step else f"fake reply to: {prompt}")


class _Messages:
    """The Messages protocol (POST /v1/messages)."""

    @staticmethod
    def whole(step: dict[str, Any], model: str, prompt: str) -> dict[str, Any]:
        content: list[dict[str, Any]] = []
        text = _reply_text(step, prompt)
        if text:
            content.append({"type": "text", "text": text})
        for call in step.get("tool_calls", []):
            content.append({"type": "tool_use", "id": call["id"], "name": call["name"], "input": call.get("input", {})})
        if step.get("refusal"):
            # The Messages protocol has no words of its own for a refusal:
            # the partial text, if any, then the stop reason.
            content.append({"type": "text", "text": step["refusal"]})
        usage = {"input_tokens": 10, "output_tokens": 5}
        usage.update(step.get("usage", {}))
        default_stop = "refusal" if "refusal" in step else "tool_use" if step.get("tool_calls") else "end_turn"
        stop = step.get("stop_reason", default_stop)
        return {
            "id": step.get("id", "msg_fake"),
            "type": "message",
            "role": "assistant",
            "model": model,
            "content": content,
            "stop_reason": stop,
            "usage": usage,
        }

    @staticmethod
    def stream(step: dict[str, Any], model: str, prompt: str) -> list[str]:
        reply = _Messages.whole(step, model, prompt)
        usage = reply["usage"]
        start = {
            "id": reply["id"],
            "type": "message",
            "role": "assistant",
            "model": model,
            "content": [],
            "usage": {"input_tokens": usage["input_tokens"], "output_tokens": 0},
        }
        out = [_sse({"type": "message_start", "message": start}, "message_start")]
        for index, block in enumerate(reply["content"]):
            if block["type"] == "text":
                first = {"type": "text", "text": ""}
                pieces = [{"type": "text_delta", "text": p} for p in _pieces(block["text"])]
            else:
                first = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
                arguments = json.dumps(block["input"], separators=(",", ":"))
                pieces = [{"type": "input_json_delta", "partial_json": p} for p in _pieces(arguments)]
            start = {"type": "content_block_start", "index": index, "content_block": first}
            out.append(_sse(start, "content_block_start"))
            for delta in pieces:
                out.append(_sse({"type": "content_block_delta", "index": index, "delta": delta}, "content_block_delta"))
            out.append(_sse({"type": "content_block_stop", "index": index}, "content_block_stop"))
        end = {
            "type": "message_delta",
            "delta": {"stop_reason": reply["stop_reason"], "stop_sequence": None},
            "usage": {"output_tokens": usage["output_tokens"]},
        }
        out.append(_sse(end, "message_delta"))
        out.append(_sse({"type": "message_stop"}, "message_stop"))
        return out


class _Chat:
    """The chat-completions protocol (POST .../chat/completions)."""

    @staticmethod
    def _usage(step: dict[str, Any]) -> dict[str, int]:
        u = {"input_tokens": 10, "output_tokens": 5}
        u.update(step.get("usage", {}))
        return {
            "prompt_tokens": u["input_tokens"],
            "completion_tokens": u["output_tokens"],
            "total_tokens": u["input_tokens"] + u["output_tokens"],
        }

    @staticmethod
    def _finish(step: dict[str, Any]) -> str:
        stop = step.get("stop_reason")
        if stop:
            return {"end_turn": "stop", "max_tokens": "length", "tool_use": "tool_calls"}.get(stop, stop)
        return "tool_calls" if step.get("tool_calls") else "stop"

    @staticmethod
    def whole(step: dict[str, Any], model: str, prompt: str) -> dict[str, Any]:
        message: dict[str, Any] = {"role": "assistant", "content": _reply_text(step, prompt)}
        if "refusal" in step:
            message["refusal"] = step["refusal"]
        calls = step.get("tool_calls", [])
        if calls:
            message["tool_calls"] = [
                {
                    "id": c["id"],
                    "type": "function",
                    "function": {"name": c["name"], "arguments": json.dumps(c.get("input", {}))},
                }
                for c in calls
            ]
        return {
            "id": step.get("id", "chatcmpl-fake"),
            "object": "chat.completion",
            "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": _Chat._finish(step)}],
            "usage": _Chat._usage(step),
        }

    @staticmethod
    def stream(step: dict[str, Any], model: str, prompt: str) -> list[str]:
        reply = _Chat.whole(step, model, prompt)
        message = reply["choices"][0]["message"]

        def chunk(delta: dict[str, Any], finish: str | None = None) -> str:
            choice = {"index": 0, "delta": delta, "finish_reason": finish}
            return _sse({"id": reply["id"], "object": "chat.completion.chunk", "model": model, "choices": [choice]})

        out = [chunk({"role": "assistant", "content": ""})]
        for piece in _pieces(message.get("content") or ""):
            out.append(chunk({"content": piece}))
        for piece in _pieces(message.get("refusal") or ""):
            out.append(chunk({"refusal": piece}))
        for index, call in enumerate(message.get("tool_calls", [])):
            function = {"name": call["function"]["name"], "arguments": ""}
            delta = {"index": index, "id": call["id"], "type": "function", "function": function}
            out.append(chunk({"tool_calls": [delta]}))
            for piece in _pieces(call["function"]["arguments"]):
                out.append(chunk({"tool_calls": [{"index": index, "function": {"arguments": piece}}]}))
        out.append(chunk({}, reply["choices"][0]["finish_reason"]))
        tail = {
            "id": reply["id"],
            "object": "chat.completion.chunk",
            "model": model,
            "choices": [],
            "usage": reply["usage"],
        }
        out.append(_sse(tail))
        out.append("data: [DONE]\n\n")
        return out


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def log_message(self, format: str, *args: Any) -> None:  # quiet
        pass

    def _read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status: int, body: bytes, headers: dict[str, str] | None = None,
              content_type: str = "application/json") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self) -> None:
        if self.path == "/_requests":
            with self.server.state.lock:
                body = json.dumps(self.server.state.requests).encode()
            self._send(200, body)
        else:
            self._send(404, b"not found", content_type="text/plain")

    def do_POST(self) -> None:
        raw = self._read_body()
        state = self.server.state
        if self.path == "/_script":
            steps = json.loads(raw or b"[]")
            with state.lock:
                state.script.extend(steps if isinstance(steps, list) else [steps])
            self._send(200, b"{}")
            return
        if self.path == "/_reset":
            with state.lock:
                state.script.clear()
                state.requests.clear()
            self._send(200, b"{}")
            return
        if self.path.endswith("/v1/messages"):
            protocol: Any = _Messages
        elif self.path.endswith("/chat/completions"):
            protocol = _Chat
        else:
            self._send(404, b"unknown path", content_type="text/plain")
            return
        try:
            request = json.loads(raw or b"{}")
        except ValueError:
            self._send(400, b'{"error":"invalid JSON"}')
            return
        with state.lock:
            # The client's port tells which connection carried the request.
            state.requests.append(
                {
                    "path": self.path,
                    "headers": dict(self.headers.items()),
                    "body": request,
                    "client_port": self.client_address[1],
                }
            )
        step = state.take() or {}
        if step.get("reset"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if step.get("delay_ms"):
            time.sleep(step["delay_ms"] / 1000)
        status = int(step.get("status", 200))
        model = request.get("model", "fake-model")
        prompt = _last_user_text(request.get("messages", []))
        if status != 200 or "body" in step:
            body = step.get("body", "")
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            self._send(status, data, step.get("headers"))
            return
        if not request.get("stream") and "raw" not in step:
            self._send(200, json.dumps(protocol.whole(step, model, prompt)).encode(), step.get("headers"))
            return
        chunks = step["raw"] if "raw" in step else protocol.stream(step, model, prompt)
        self._stream(chunks, step)

    def _stream(self, chunks: list[str], step: dict[str, Any]) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        stall_after = step.get("stall_after")
        cut_after = step.get("cut_after")
        delay = step.get("chunk_delay_ms", 0) / 1000
        try:
            for i, text in enumerate(chunks):
                if stall_after is not None and i >= stall_after:
                    self._hang()
                    return
                if cut_after is not None and i >= cut_after:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                data = text.encode()
                self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                self.wfile.flush()
                if delay:
                    time.sleep(delay)
            if stall_after is not None:
                self._hang()
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _hang(self) -> None:
        """Holds the connection open, sending nothing, until the client goes."""
        self.close_connection = True
        self.connection.settimeout(0.2)
        while not self.server.stopping.is_set():
            try:
                if not self.connection.recv(1):
                    break
            except TimeoutError:
                continue
            except OSError:
                break
        else:
            return  # the server stops: nobody closed it
        with self.server.state.lock:
            self.server.state.hangs_ended += 1


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port: int) -> None:
        super().__init__(("127.0.0.1", port), _Handler)
        self.state = _State()
        self.stopping = threading.Event()


class FakeProvider:
    """The server on a thread of its own: `with FakeProvider() as p: p.url`."""

    def __init__(self, port: int = 0) -> None:
        self._server = _Server(port)
        # serve_forever sees stop()'s request only between waits for a
        # connection, each poll_interval long (half a second by default), and
        # stop() waits for it: a short wait ends a test's provider at once.
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02},
                                        daemon=True)

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def script(self, *steps: dict[str, Any]) -> None:
        with self._server.state.lock:
            self._server.state.script.extend(steps)

    def pending(self) -> list[dict[str, Any]]:
        """The scripted replies no request has taken yet, oldest first."""
        with self._server.state.lock:
            return list(self._server.state.script)

    def clear(self) -> None:
        """Drops the scripted replies not taken and the requests recorded (what
        POST /_reset does), so one test's leftovers cannot reach the next."""
        with self._server.state.lock:
            self._server.state.script.clear()
            self._server.state.requests.clear()

    @property
    def hangs_ended(self) -> int:
        """How many connections held by "stall_after" the client has closed."""
        with self._server.state.lock:
            return self._server.state.hangs_ended

    @property
    def requests(self) -> list[dict[str, Any]]:
        with self._server.state.lock:
            return list(self._server.state.requests)

    def start(self) -> FakeProvider:
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> FakeProvider:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description="A loopback model provider for tests and the demo.")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    provider = FakeProvider(args.port).start()
    print(f"PORT {provider.port}", flush=True)
    try:
        # The parent closing our standard input (or exiting) ends the server.
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    provider.stop()


if __name__ == "__main__":
    main()
