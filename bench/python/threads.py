"""Throughput of 1, 8 and 32 Python threads, each running its own
conversation of TURNS prompts (two model calls and one tool call each)
against the mock, which waits DELAY_MS before every answer. Goal: ours 32
threads at least 25x one thread. Beside each rate, how many of the CPUs
this process may use its threads kept busy: a count near all of them means
the client, not the waiting, set the pace."""

from __future__ import annotations

import os
import sys
import threading
import time

import harness

COUNTS = [1, 8, 32]
TURNS = int(os.environ.get("TURNS", "10"))
DELAY_MS = os.environ.get("DELAY_MS", "10")
WORKERS = os.environ.get("MOCK_WORKERS", "4")


def throughput(make, threads: int) -> dict[str, float]:
    """Turns per second of `threads` threads, from a common start to the last
    one's end, and the CPUs kept busy meanwhile; clients are made before the
    start."""
    clients = [make() for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    failures: list[str] = []

    def work(client) -> None:
        start.wait()
        try:
            for i in range(TURNS):
                answer = client.turn(f"Read the file, step {i}.")
                if answer != "done":
                    failures.append(f"the answer {answer!r}")
        except BaseException as e:  # the module's internal failures derive from BaseException
            failures.append(f"{type(e).__name__}: {e}")

    workers = [threading.Thread(target=work, args=(c,)) for c in clients]
    for w in workers:
        w.start()
    start.wait()
    began, cpu = time.perf_counter(), time.process_time()
    for w in workers:
        w.join()
    elapsed, cpu = time.perf_counter() - began, time.process_time() - cpu
    if failures:
        raise SystemExit(f"{len(failures)} failures, the first: {failures[0]}")
    return {f"{threads}": threads * TURNS / elapsed, f"busy{threads}": cpu / elapsed}


def measure(args) -> None:
    from clients import CLIENTS, QavoClient, qavo_agent

    if args.impl == "qavo_code":
        agent = qavo_agent(args.base_url)  # one agent, a session per thread

        def make():
            return QavoClient(args.base_url, args.workspace, agent)
    else:

        def make():
            return CLIENTS[args.impl](args.base_url, args.workspace)

    make().turn("Warm up.")
    harness.emit({k: v for n in COUNTS for k, v in throughput(make, n).items()})


def main() -> None:
    args = harness.child_args(__doc__)
    if args.impl:
        return measure(args)
    mock = ("--mode", "turn", "--delay-ms", DELAY_MS, "--workers", WORKERS)
    with harness.workspace() as (root, small), harness.mock_provider(*mock, "--read-path", small) as url:
        results = harness.run_impls(__file__, harness.IMPLS, url, root)
    cpus = len(os.sched_getaffinity(0))
    print(f"threads, each {TURNS} turns of its own conversation, mock delay {DELAY_MS} ms, {cpus} CPUs:")
    for impl, r in results.items():
        if "error" not in r:
            rates = "; ".join(f"{n} threads {r[str(n)]:7.1f} turns/s ({r[f'busy{n}']:.1f} CPUs)" for n in COUNTS)
            ratios = ", ".join(f"{n}-vs-1 {r[str(n)] / r['1']:.1f}x" for n in COUNTS[1:])
            print(f"  {impl:<12} {rates}; {ratios}")
    harness.describe_failures(results)
    ours = results["qavo_code"]
    if "error" not in ours:
        ratio = ours["32"] / ours["1"]
        print(f"  ours 32-vs-1 {ratio:.1f}x; {harness.goal(ratio >= 25)} (>= 25x)")


if __name__ == "__main__":
    sys.exit(main())
