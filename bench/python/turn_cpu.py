"""Per-turn CPU of the client process: one conversation of TURNS prompts,
each two model calls and one call of the read tool, against the mock
answering at once, after one warm-up prompt in a conversation of its own (so
one-time lazy set-up is left out). Each prompt carries the whole conversation
so far, so a turn costs more as the conversation grows; the first ten turns
are shown beside the whole run. Goal: ours at most a twentieth of the
fastest peer's over the whole run."""

from __future__ import annotations

import os
import sys
import time

import harness

TURNS = int(os.environ.get("TURNS", "200"))
REPEATS = int(os.environ.get("REPEATS", "1"))
EARLY = 10


def measure(args) -> None:
    from clients import CLIENTS

    make = CLIENTS[args.impl]
    make(args.base_url, args.workspace).turn("Warm up.")
    client = make(args.base_url, args.workspace)
    cpu, wall = [], []
    for i in range(args.turns):
        c, w = time.process_time(), time.perf_counter()  # process CPU: every thread of ours counts
        answer = client.turn(f"Read the file, step {i}.")
        cpu.append(time.process_time() - c)
        wall.append(time.perf_counter() - w)
        if answer != "done":
            raise SystemExit(f"turn {i} answered {answer!r}, not the text after the tool result")
    harness.emit(
        {
            "cpu_us": sum(cpu) / len(cpu) * 1e6,
            "wall_us": sum(wall) / len(wall) * 1e6,
            "early_cpu_us": sum(cpu[:EARLY]) / len(cpu[:EARLY]) * 1e6,
        }
    )


def main() -> None:
    args = harness.child_args(__doc__, lambda p: p.add_argument("--turns", type=int, default=TURNS))
    if args.impl:
        return measure(args)
    with harness.workspace() as (root, small), harness.mock_provider("--read-path", small) as url:
        turns = ("--turns", str(args.turns))
        results = harness.run_impls(__file__, harness.IMPLS, url, root, *turns, repeats=REPEATS)
    print(f"per turn over {args.turns} turns of one conversation (2 model calls, 1 tool call), "
          f"median of {REPEATS} run(s):")
    for impl, r in results.items():
        if "cpu_us" in r:
            print(
                f"  {impl:<12} client CPU {r['cpu_us']:9.1f} us/turn "
                f"(first {EARLY} turns {r['early_cpu_us']:8.1f}); wall {r['wall_us']:9.1f} us/turn"
            )
    harness.describe_failures(results)
    for key, what in [("cpu_us", "whole run"), ("early_cpu_us", f"first {EARLY} turns")]:
        peer, ours = harness.fastest_peer(results, key), results["qavo_code"].get(key)
        if peer and ours:
            ratio = peer[1] / ours
            line = f"  {what}: fastest peer ({peer[0]}) / ours {ratio:.1f}x"
            print(line + (f"; {harness.goal(ratio >= 20)} (>= 20x)" if key == "cpu_us" else ""))


if __name__ == "__main__":
    sys.exit(main())
