"""The calling thread's share of one agent run, step by step.

One agent run as turn_cpu's headline makes it (a fresh permissive session of
the agent with its full set of tools, two model calls and one call of the
read tool, against the mock answering at once), RUNS times after WARMUP runs.
For each step the CPU of the Python thread that makes the call
(time.thread_time): opening the session, send (argument conversion, the
hand-off to the runtime, the wait, the result object), reading the result's
fields (the thread's first work after its wake, on cold caches: mostly that,
not the fields), and dropping the session (its close and teardown); beside
the whole process's CPU for the run (every thread of ours), and the
voluntary context switches per run of the calling thread (each a wait that
blocked, then a wake) and of the whole process. Every run must
get the answer "done", which the mock gives only when the read's output
reached its second request.

Only the module itself: the peers have no such split (their calling thread
runs their event loop, so it is all of their CPU). Pinned and unpinned,
ROUNDS rounds (harness.py). Run with `bench/python/run.sh thread_share`."""

from __future__ import annotations

import os
import sys
import threading
import time

import harness

RUNS = int(os.environ.get("RUNS", "500"))
WARMUP = int(os.environ.get("WARMUP", "20"))
STEPS = ["open_us", "send_us", "result_us", "drop_us"]


def measure(args) -> None:
    from clients import qavo_agent

    agent = qavo_agent(args.base_url)
    ws = args.workspace
    clock = time.thread_time
    total = dict.fromkeys([*STEPS, "thread_us", "process_us"], 0.0)
    caller = threading.get_native_id()
    for i in range(WARMUP + RUNS):
        if i == WARMUP:
            switches = harness.voluntary_switches()
        p0, t0 = time.process_time(), clock()
        session = agent.session(ws, permissive=True)
        t1 = clock()
        result = session.send(f"Read the file, run {i}.")
        t2 = clock()
        answer, _ = result.text, (result.tool_calls_count, result.total_tokens)
        t3 = clock()
        del session, result
        t4, p4 = clock(), time.process_time()
        if answer != "done":
            raise SystemExit(f"run {i} answered {answer!r}, not the text after the tool's output")
        if i < WARMUP:
            continue
        for key, value in zip(STEPS, (t1 - t0, t2 - t1, t3 - t2, t4 - t3), strict=True):
            total[key] += value
        total["thread_us"] += t4 - t0
        total["process_us"] += p4 - p0
    after = harness.voluntary_switches()
    figures = {k: v / RUNS * 1e6 for k, v in total.items()}
    figures["caller_switches"] = (after[caller] - switches[caller]) / RUNS
    figures["process_switches"] = harness.switches_since(switches) / RUNS
    harness.emit(figures)


def report(results: dict) -> None:
    print(f"the calling thread's CPU per agent run, by step (fresh session, 2 model calls, 1 tool call), "
          f"{RUNS} runs after {WARMUP}, min-max of {harness.ROUNDS} rounds:")
    for mode, by_impl in results.items():
        r = by_impl["qavo_code"]
        if "error" in r:
            print(f"  {mode:<8} did not run ({r['error']})")
            continue
        steps = "; ".join(f"{k[:-3]} {harness.spread(r[k], 0)}" for k in STEPS)
        print(f"  {mode:<8} {steps} us")
        share = (r["thread_us"][0] / r["process_us"][1] * 100, r["thread_us"][1] / r["process_us"][0] * 100)
        print(f"  {mode:<8} calling thread {harness.spread(r['thread_us'], 0)} us of the process's "
              f"{harness.spread(r['process_us'], 0)} us per run ({share[0]:.0f}-{share[1]:.0f}%)")
        print(f"  {mode:<8} voluntary switches per run: calling thread "
              f"{harness.spread(r['caller_switches'], 0, 2)}, process {harness.spread(r['process_switches'], 0, 2)}")


def main() -> None:
    args = harness.child_args(__doc__)
    if args.impl:
        return measure(args)
    with harness.workspace() as (root, small), harness.mock_provider("--read-path", small) as url:
        results = harness.run_rounds(__file__, ["qavo_code"], url, root)
    report(results)


if __name__ == "__main__":
    sys.exit(main())
