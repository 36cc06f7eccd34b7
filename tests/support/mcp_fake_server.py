"""A scripted tool server for the C++ tests of the child-process transport:
it does on demand what a real server will not. The scenario is the first
argument:

  plain          answers initialize, tools/list (one tool "t") and tools/call
                 (text "called <id>")
  reorder        holds the first tools/call until a second arrives, then
                 answers the second before the first
  noise          writes a blank line, a white-space line and a line that is
                 not JSON before each answer, and pads the answer with blanks
  bad_utf8       writes a line that is not UTF-8 before answering tools/call
  same_id        before answering tools/call N, sends its own request "ping"
                 with id N and answers only once the ping was answered
  stderr_flood   writes a megabyte to standard error before each answer
  notify_flood   sends 300 notifications before answering tools/call
  exit_on_call   exits on tools/call without answering
  no_stdin       closes its standard input before answering initialize
  deaf           never reads its standard input
  overlong       answers tools/call with a line over 32 MiB, then the next
                 call as plain does
  jsonrpc1       answers tools/call as "jsonrpc": "1.0"
  version:<rev>  answers initialize with protocol revision <rev>
  repeated_key   lists tools whose entries give a key twice ("name" in one,
                 a key of the input schema in another) beside a plain "t"

Every line it receives is appended to the file named by the second
argument, when one is given.
"""
import json
import os
import sys
import time

scenario = sys.argv[1] if len(sys.argv) > 1 else "plain"
log_path = sys.argv[2] if len(sys.argv) > 2 else None
out = sys.stdout.buffer


def send(obj, pad=False):
    text = json.dumps(obj, separators=(",", ":")).encode()
    if pad:
        text = b"  \t" + text + b"   "
    out.write(text + b"\n")
    out.flush()


def answer(msg_id, result):
    if scenario == "noise":
        out.write(b"\n   \t \nthis is not json\n" + b"x" * 5000 + b"\n")
        out.flush()
    if scenario == "stderr_flood":
        sys.stderr.buffer.write(b"e" * (1 << 20) + b"\n")
        sys.stderr.buffer.flush()
    send({"jsonrpc": "2.0", "id": msg_id, "result": result}, pad=scenario == "noise")


def call_result(text):
    return {"content": [{"type": "text", "text": text}], "isError": False}


if scenario == "deaf":
    while True:
        time.sleep(1)

held = None
while True:
    line = sys.stdin.buffer.readline()
    if not line:
        break
    if log_path:
        with open(log_path, "ab") as f:
            f.write(line)
    msg = json.loads(line)
    method = msg.get("method")
    if method == "initialize":
        if scenario == "no_stdin":
            os.close(0)
        revision = scenario.split(":", 1)[1] if scenario.startswith("version:") else "2024-11-05"
        answer(msg["id"], {"protocolVersion": revision, "capabilities": {"tools": {}},
                           "serverInfo": {"name": "fake", "version": "1"}})
        if scenario == "no_stdin":
            while True:
                time.sleep(1)
    elif method == "tools/list":
        if scenario == "repeated_key":
            tools = ('[{"name":"twice","name":"other","inputSchema":{}},{"name":"t","inputSchema":{}},'
                     '{"name":"deep","inputSchema":{"properties":{"a":{},"a":{}}}}]')
            out.write(b'{"jsonrpc":"2.0","id":%d,"result":{"tools":%s}}\n' % (msg["id"], tools.encode()))
            out.flush()
            continue
        answer(msg["id"], {"tools": [{"name": "t", "inputSchema": {"type": "object"}}]})
    elif method == "tools/call":
        if scenario == "exit_on_call":
            os._exit(0)
        if scenario == "reorder":
            if held is None:
                held = msg["id"]
                continue
            answer(msg["id"], call_result(f"called {msg['id']}"))
            answer(held, call_result(f"called {held}"))
            held = None
            continue
        if scenario == "bad_utf8":
            out.write(b"\xff\xfe not utf-8\n")
            out.flush()
        if scenario == "notify_flood":
            for i in range(300):
                send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": i}})
        if scenario == "overlong" and msg["id"] % 2 == 1:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": call_result("x" * (33 << 20))})
            continue
        if scenario == "jsonrpc1":
            out.write(json.dumps({"jsonrpc": "1.0", "id": msg["id"], "result": call_result("old")}).encode() + b"\n")
            out.flush()
            continue
        if scenario == "same_id":
            send({"jsonrpc": "2.0", "id": msg["id"], "method": "ping"})
            reply = json.loads(sys.stdin.buffer.readline())
            ok = reply.get("id") == msg["id"] and reply.get("result") == {}
            answer(msg["id"], call_result("real answer; ping answered" if ok else "ping not answered"))
            continue
        answer(msg["id"], call_result(f"called {msg['id']}"))
    elif "id" in msg and method is None:
        pass  # a response to a request of ours
