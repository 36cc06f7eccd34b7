"""Client CPU per agent run, and per turn of a long conversation.

The headline figure: one agent run as users make them, a fresh conversation
(ours: a fresh session of one agent with its full set of tools) of two model
calls and one call of the read tool, RUNS times after WARMUP runs, against
the mock answering at once. The mock answers "done" only when the read's
output reached its second request, and every run must get that answer.
Goal: ours at most a twentieth of the fastest peer's. Beside it, the
voluntary context switches of the process's threads per run: each is a
thread that slept and was woken, the hand-offs behind much of that CPU. The
floor is the same run written by hand over `http.client` (the two requests,
the read in between, the JSON parsed): goal, ours within 1.5x of it.

The second figure: one conversation of TURNS such prompts, each carrying the
whole conversation so far, so a turn costs more as the history grows; the
first ten and the last ten turns are shown beside the whole run. Goal: ours
at turn TURNS at most twice turn 1's, the last ten turns of each conversation
against its own first ten, in every round.

Each figure is measured pinned and unpinned, ROUNDS rounds (harness.py)."""

from __future__ import annotations

import http.client
import json
import os
import sys
import time
from urllib.parse import urlsplit

import harness
from clients import INSTRUCTIONS, read_small_file

RUNS = int(os.environ.get("RUNS", "200"))
WARMUP = int(os.environ.get("WARMUP", "20"))
TURNS = int(os.environ.get("TURNS", "200"))
EDGE = 10
FLOOR = "http_client"


class HttpClientLoop:
    """The floor: an agent run's two chat-completions requests and its read,
    by hand over one kept-alive `http.client` connection."""

    TOOLS = [{"type": "function", "function": {
        "name": "read", "description": "Read a file.",
        "parameters": {"type": "object", "properties": {"file_path": {"type": "string"}},
                       "required": ["file_path"]}}}]

    def __init__(self, base_url: str, workspace: str) -> None:
        url = urlsplit(base_url)
        self.path = url.path.rstrip("/") + "/v1/chat/completions"
        self.connection = http.client.HTTPConnection(url.hostname, url.port)

    def _complete(self, messages: list) -> dict:
        body = json.dumps({"model": "bench-model", "messages": messages, "tools": self.TOOLS})
        self.connection.request("POST", self.path, body, {"content-type": "application/json"})
        reply = self.connection.getresponse()
        return json.loads(reply.read())["choices"][0]["message"]

    def run(self, prompt: str) -> str:
        messages = [{"role": "system", "content": INSTRUCTIONS}, {"role": "user", "content": prompt}]
        while (message := self._complete(messages)).get("tool_calls"):
            messages.append(message)
            for call in message["tool_calls"]:
                path = json.loads(call["function"]["arguments"])["file_path"]
                messages.append({"role": "tool", "tool_call_id": call["id"], "content": read_small_file(path)})
        return message["content"]


def checked(answer: str, what: str) -> None:
    if answer != "done":
        raise SystemExit(f"{what} answered {answer!r}, not the text after the tool's output")


def timed(call) -> tuple[float, float]:
    c, w = time.process_time(), time.perf_counter()  # process CPU: every thread of ours counts
    call()
    return time.process_time() - c, time.perf_counter() - w


def measure_runs(client) -> dict[str, float]:
    for i in range(WARMUP):
        checked(client.run(f"Read the file, warm-up {i}."), f"warm-up run {i}")
    cpu = wall = 0.0
    switches = harness.voluntary_switches()
    for i in range(RUNS):
        answer = ""

        def one(i: int = i) -> None:
            nonlocal answer
            answer = client.run(f"Read the file, run {i}.")

        c, w = timed(one)
        checked(answer, f"run {i}")
        cpu, wall = cpu + c, wall + w
    return {
        "cpu_us": cpu / RUNS * 1e6,
        "wall_us": wall / RUNS * 1e6,
        "switches": harness.switches_since(switches) / RUNS,
    }


def measure_conversation(make) -> dict[str, float]:
    make().turn("Warm up.")  # a conversation of its own: one-time lazy set-up left out
    client = make()
    cpu: list[float] = []
    for i in range(TURNS):
        answer = ""

        def one(i: int = i) -> None:
            nonlocal answer
            answer = client.turn(f"Read the file, step {i}.")

        cpu.append(timed(one)[0])
        checked(answer, f"turn {i}")
    mean = lambda xs: sum(xs) / len(xs) * 1e6  # noqa: E731
    first, last = mean(cpu[:EDGE]), mean(cpu[-EDGE:])
    # The growth is taken within the one conversation: its own first and last
    # turns ran in the same process under the same conditions.
    return {"cpu_us": mean(cpu), "first_us": first, "last_us": last, "growth": last / first}


def measure(args) -> None:
    from clients import CLIENTS

    client = HttpClientLoop if args.impl == FLOOR else CLIENTS[args.impl]
    make = lambda: client(args.base_url, args.workspace)  # noqa: E731
    harness.emit(measure_runs(make()) if args.figure == "run" else measure_conversation(make))


def report_runs(results: dict) -> None:
    print(f"client CPU per agent run (fresh conversation, 2 model calls, 1 tool call), {RUNS} runs "
          f"after {WARMUP}, min-max of {harness.ROUNDS} rounds:")
    for mode, by_impl in results.items():
        for impl, r in by_impl.items():
            if "cpu_us" in r:
                print(f"  {mode:<8} {impl:<12} CPU {harness.spread(r['cpu_us'])} us/run; "
                      f"wall {harness.spread(r['wall_us'])} us/run; "
                      f"voluntary switches {harness.spread(r['switches'], 5)}/run")
        harness.describe_failures(by_impl)
        peer, ours = harness.fastest_peer_spread(by_impl, "cpu_us"), by_impl["qavo_code"].get("cpu_us")
        if peer and ours:
            lo, hi = harness.ratio_spread(peer[1], ours)
            print(f"  {mode:<8} fastest peer ({peer[0]}) / ours {lo:.1f}-{hi:.1f}x; "
                  f"{harness.goal(lo >= 20)} (>= 20x)")
        floor = by_impl.get(FLOOR, {}).get("cpu_us")
        if floor and ours:
            lo, hi = ours[0] / floor[1], ours[1] / floor[0]
            print(f"  {mode:<8} ours / {FLOOR} floor {lo:.2f}-{hi:.2f}x; {harness.goal(hi <= 1.5)} (<= 1.5x)")
    pinned, unpinned = (results[m]["qavo_code"].get("cpu_us") for m in harness.MODES)
    if pinned and unpinned:
        print(f"  ours unpinned / pinned {unpinned[0] / pinned[1]:.2f}-{unpinned[1] / pinned[0]:.2f}; "
              f"{harness.goal(unpinned[0] <= pinned[1])} (no more than pinned)")


def report_conversation(results: dict) -> None:
    print(f"second figure, a long conversation: client CPU per turn over {TURNS} turns of one "
          f"conversation (2 model calls, 1 tool call each), min-max of {harness.ROUNDS} rounds:")
    for mode, by_impl in results.items():
        for impl, r in by_impl.items():
            if "cpu_us" in r:
                print(f"  {mode:<8} {impl:<12} CPU {harness.spread(r['cpu_us'])} us/turn; first {EDGE} "
                      f"{harness.spread(r['first_us'])}; last {EDGE} {harness.spread(r['last_us'])}")
        harness.describe_failures(by_impl)
        ours = by_impl["qavo_code"]
        if "growth" in ours:
            lo, hi = ours["growth"]
            across = ours["last_us"][1] / ours["first_us"][0]
            print(f"  {mode:<8} ours last / first turns of each conversation {lo:.2f}-{hi:.2f}; "
                  f"{harness.goal(hi <= 2)} (<= 2x); slowest last against fastest first of "
                  f"different rounds {across:.2f}")


def main() -> None:
    args = harness.child_args(__doc__, lambda p: p.add_argument("--figure", choices=["run", "conversation"]))
    if args.impl:
        return measure(args)
    with harness.workspace() as (root, small), harness.mock_provider("--read-path", small) as url:
        runs = harness.run_rounds(__file__, [*harness.IMPLS, FLOOR], url, root, "--figure", "run")
        conversation = harness.run_rounds(__file__, harness.IMPLS, url, root, "--figure", "conversation")
    report_runs(runs)
    report_conversation(conversation)


if __name__ == "__main__":
    sys.exit(main())
