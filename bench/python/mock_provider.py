#!/usr/bin/env python3
"""A loopback chat-completions provider for the benchmarks, cheap per request.

A raw asyncio protocol over TCP: no HTTP framework, replies built from byte
templates, the request body only searched (never parsed) for the two facts a
reply depends on: whether it asks for a stream, and whether the conversation
ends with a tool result. So its own cost stays far below the clients'.

Modes:
  turn    a conversation that does not end with a tool result gets one call of
          the tool "read" with {"file_path": <--read-path>}; one that does gets
          the text "done" when the file's last line (the tool's output) came
          after the last prompt, and "the tool output did not arrive" when it
          did not (a refused or failed read). Waiting or streamed, as the
          request asks. --tool and --tool-input name another tool and its
          input, whose output must end with that line as read's does.
  stream  every request gets a streamed text of --events deltas, --gap-us
          apart; each delta's text is the CLOCK_MONOTONIC time in nanoseconds,
          taken just before its bytes are written, followed by "|".
  team    the replies of a lead/worker/reviewer team: a lead prompt gets a
          JSON list of --tasks tasks, a review prompt "APPROVED: fine", any
          other prompt (a worker's task) the text "done".

--delay-ms pauses before each response head. --workers N serves the one
listening socket from N processes. It prints "PORT <n>" on its first line of
output and serves until its standard input closes.
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import os
import re
import socket
import sys
import time

_STREAM_FLAG = re.compile(rb'"stream"\s*:\s*true')
_ROLE = b'"role"'
_ROLE_VALUE = re.compile(rb'\s*:\s*"(\w+)"')
_HEAD = b"HTTP/1.1 200 OK\r\ncontent-type: %s\r\n%s\r\n"  # the type, then the framing header
_USAGE = {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}


def ends_with_tool_result(body: bytes) -> bool:
    """Whether the last message of a chat-completions body is a tool result.

    Quotes inside message texts are escaped, and a tool schema may have a
    property named "role" but never a text under that key, so the last
    "role" key with a text value is the last message's.
    """
    at = len(body)
    while (at := body.rfind(_ROLE, 0, at)) >= 0:
        if m := _ROLE_VALUE.match(body, at + len(_ROLE)):
            return m.group(1) == b"tool"
    return False


def after_last_prompt(body: bytes) -> int:
    """Where the last user message of a chat-completions body begins (0 when
    there is none): what comes after it is this run's own."""
    at = len(body)
    while (at := body.rfind(_ROLE, 0, at)) >= 0:
        if (m := _ROLE_VALUE.match(body, at + len(_ROLE))) and m.group(1) == b"user":
            return at
    return 0


NO_TOOL_OUTPUT = "the tool output did not arrive"


def _event(call_id: str, choices: list, **extra: object) -> bytes:
    record = {"id": call_id, "object": "chat.completion.chunk", "created": 0, "model": "bench-model"}
    record.update(choices=choices, **extra)
    return b"data: " + json.dumps(record, separators=(",", ":")).encode() + b"\n\n"


def _chunk(call_id: str, delta: dict, finish: str | None = None) -> bytes:
    return _event(call_id, [{"index": 0, "delta": delta, "finish_reason": finish}])


def _framed(data: bytes) -> bytes:
    """One piece of a chunked transfer."""
    return b"%x\r\n%s\r\n" % (len(data), data)


class Replies:
    """The canned replies; only the call id changes from one to the next."""

    def __init__(self, read_path: str, tool: str = "read", tool_input: str | None = None) -> None:
        self._ids = itertools.count(1)
        self._prefix = f"{os.getpid()}-"
        self._tool = tool
        self._arguments = tool_input if tool_input is not None else json.dumps({"file_path": read_path})

    def _id(self) -> str:
        return f"call-{self._prefix}{next(self._ids)}"

    def _function(self) -> dict:
        return {"name": self._tool, "arguments": self._arguments}

    def whole(self, tool_turn: bool, text: str = "done") -> bytes:
        call_id = self._id()
        if tool_turn:
            message = {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {"id": call_id, "type": "function", "function": self._function()},
                ],
            }
            finish = "tool_calls"
        else:
            message, finish = {"role": "assistant", "content": text}, "stop"
        body = json.dumps(
            {
                "id": call_id,
                "object": "chat.completion",
                "created": 0,
                "model": "bench-model",
                "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                "usage": _USAGE,
            },
            separators=(",", ":"),
        ).encode()
        return _HEAD % (b"application/json", b"content-length: %d\r\n" % len(body)) + body

    def streamed(self, tool_turn: bool, text: str = "done") -> bytes:
        call_id = self._id()
        if tool_turn:
            call = {"index": 0, "id": call_id, "type": "function", "function": self._function()}
            events = [_chunk(call_id, {"role": "assistant", "tool_calls": [call]})]
            events.append(_chunk(call_id, {}, "tool_calls"))
        else:
            events = [_chunk(call_id, {"role": "assistant", "content": text}), _chunk(call_id, {}, "stop")]
        events += [_event(call_id, [], usage=_USAGE), b"data: [DONE]\n\n"]
        return stream_head() + b"".join(_framed(e) for e in events) + b"0\r\n\r\n"


_LEAD = b"You are the lead agent in a team."
_REVIEW = b"Review the following completed task:"


def team_reply(body: bytes, tasks: int) -> str:
    """A team member's reply, told apart by the prompt it was sent (the last
    one in the body: a member's conversation may hold earlier prompts)."""
    lead, review = body.rfind(_LEAD), body.rfind(_REVIEW)
    if lead > review:
        return json.dumps({"tasks": [f"Write part {i} of the feature." for i in range(1, tasks + 1)]})
    return "APPROVED: fine" if review >= 0 else "done"


def stream_head() -> bytes:
    return _HEAD % (b"text/event-stream", b"transfer-encoding: chunked\r\n")


class Connection(asyncio.Protocol):
    def __init__(self, server: Server) -> None:
        self.server = server
        self.buf = bytearray()
        self.transport: asyncio.Transport | None = None
        self.continued = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data: bytes) -> None:
        self.buf += data
        while self.transport is not None:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buf[:end]).lower()
            length = _content_length(head)
            if length is None:
                self.transport.write(b"HTTP/1.1 411 Length Required\r\ncontent-length: 0\r\n\r\n")
                self.transport.close()
                return
            total = end + 4 + length
            if len(self.buf) < total:
                # curl waits for this before sending a large body.
                if not self.continued and b"expect: 100-continue" in head:
                    self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                    self.continued = True
                return
            body = bytes(self.buf[end + 4 : total])
            del self.buf[:total]
            self.continued = False
            self.server.answer(self.transport, body)

    def connection_lost(self, exc: Exception | None) -> None:
        self.transport = None


def _last_line(path: str) -> bytes:
    """The file's last line as it stands in a JSON string, or b"" when there
    is no such file."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return b""
    return json.dumps(lines[-1])[1:-1].encode() if lines else b""


def _content_length(head: bytes) -> int | None:
    at = head.find(b"\r\ncontent-length:")
    if at < 0:
        return 0 if not head.startswith(b"post") else None
    start = at + len(b"\r\ncontent-length:")
    stop = head.find(b"\r\n", start)
    return int(head[start : stop if stop >= 0 else len(head)])


class Server:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.replies = Replies(args.read_path, args.tool, args.tool_input)
        self.tool_output = _last_line(args.read_path)
        self.loop = asyncio.get_running_loop()

    def answer(self, transport: asyncio.Transport, body: bytes) -> None:
        if self.args.delay_ms > 0:
            self.loop.call_later(self.args.delay_ms / 1000, self._respond, transport, body)
        else:
            self._respond(transport, body)

    def _respond(self, transport: asyncio.Transport, body: bytes) -> None:
        if transport.is_closing():
            return
        if self.args.mode == "stream":
            self.loop.create_task(self._timed_stream(transport))
            return
        streamed = _STREAM_FLAG.search(body) is not None
        if self.args.mode == "team":
            text = team_reply(body, self.args.tasks)
            transport.write(self.replies.streamed(False, text) if streamed else self.replies.whole(False, text))
            return
        tool_turn = not ends_with_tool_result(body)
        text = "done"
        if not tool_turn and (not self.tool_output or body.find(self.tool_output, after_last_prompt(body)) < 0):
            text = NO_TOOL_OUTPUT
        reply = self.replies.streamed(tool_turn, text) if streamed else self.replies.whole(tool_turn, text)
        transport.write(reply)

    async def _timed_stream(self, transport: asyncio.Transport) -> None:
        call_id = "stream-1"
        transport.write(stream_head() + _framed(_chunk(call_id, {"role": "assistant", "content": ""})))
        gap = self.args.gap_us / 1e6
        for _ in range(self.args.events):
            await asyncio.sleep(gap)
            if transport.is_closing():
                return
            stamp = time.monotonic_ns()
            transport.write(_framed(_chunk(call_id, {"content": f"{stamp}|"})))
        tail = _chunk(call_id, {}, "stop") + b"data: [DONE]\n\n"
        transport.write(_framed(tail) + b"0\r\n\r\n")


async def serve(sock: socket.socket, args: argparse.Namespace) -> None:
    loop = asyncio.get_running_loop()
    server = Server(args)
    await loop.create_server(lambda: Connection(server), sock=sock)
    closed = loop.create_future()

    def on_stdin() -> None:
        if not os.read(0, 4096) and not closed.done():
            closed.set_result(None)

    loop.add_reader(0, on_stdin)
    await closed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=["turn", "stream", "team"], default="turn")
    parser.add_argument("--tasks", type=int, default=4)
    parser.add_argument("--read-path", default="small.txt")
    # Another tool for the turn's call (its output must end with the file's
    # last line, as read's does): bench/mcp calls a tool server's echo.
    parser.add_argument("--tool", default="read")
    parser.add_argument("--tool-input", default=None)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--events", type=int, default=100)
    parser.add_argument("--gap-us", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=1)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1024)
    sock.setblocking(False)
    print(f"PORT {sock.getsockname()[1]}", flush=True)
    children = []
    for _ in range(args.workers - 1):
        pid = os.fork()
        if pid == 0:
            asyncio.run(serve(sock, args))
            os._exit(0)
        children.append(pid)
    asyncio.run(serve(sock, args))
    for pid in children:
        os.waitpid(pid, 0)


if __name__ == "__main__":
    sys.exit(main())
