"""Throughput of 1, 8 and 32 concurrent callers, each making RUNS agent runs
(a fresh conversation of two model calls and one tool call each) against
the mock, which waits DELAY_MS before every answer. Each system runs in its
natural concurrency: ours in Python threads, each peer in asyncio tasks on
one event loop. Goal: ours 32 threads at least 25x one thread. Beside each
rate, how many CPUs the process kept busy: a count near all it may use
means the client, not the waiting, set the pace. Min-max of ROUNDS rounds,
pinned and unpinned (harness.py)."""

from __future__ import annotations

import asyncio
import os
import sys
import threading
import time

import harness

COUNTS = [1, 8, 32]
RUNS = int(os.environ.get("RUNS", "10"))
DELAY_MS = os.environ.get("DELAY_MS", "10")
WORKERS = os.environ.get("MOCK_WORKERS", "4")


def threaded(make, threads: int) -> dict[str, float]:
    """Runs per second of `threads` threads, from a common start to the last
    one's end, and the CPUs kept busy meanwhile; clients are made before the
    start."""
    clients = [make() for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    failures: list[str] = []

    def work(client) -> None:
        start.wait()
        try:
            for i in range(RUNS):
                answer = client.run(f"Read the file, run {i}.")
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
    return {f"{threads}": threads * RUNS / elapsed, f"busy{threads}": cpu / elapsed}


def tasks(client, count: int) -> dict[str, float]:
    """Runs per second of `count` asyncio tasks on the client's one loop,
    each making RUNS runs, and the CPUs kept busy meanwhile."""
    failures: list[str] = []

    async def work() -> None:
        for i in range(RUNS):
            answer = await client.arun(f"Read the file, run {i}.")
            if answer != "done":
                failures.append(f"the answer {answer!r}")

    async def all_of() -> None:
        await asyncio.gather(*(work() for _ in range(count)))

    began, cpu = time.perf_counter(), time.process_time()
    client.loop.run_until_complete(all_of())
    elapsed, cpu = time.perf_counter() - began, time.process_time() - cpu
    if failures:
        raise SystemExit(f"{len(failures)} failures, the first: {failures[0]}")
    return {f"{count}": count * RUNS / elapsed, f"busy{count}": cpu / elapsed}


def measure(args) -> None:
    from clients import CLIENTS, QavoClient, qavo_agent

    if args.impl == "qavo_code":
        agent = qavo_agent(args.base_url)  # one agent, a session per run

        def make():
            return QavoClient(args.base_url, args.workspace, agent)

        make().run("Warm up.")
        harness.emit({k: v for n in COUNTS for k, v in threaded(make, n).items()})
    else:
        client = CLIENTS[args.impl](args.base_url, args.workspace)
        client.run("Warm up.")
        harness.emit({k: v for n in COUNTS for k, v in tasks(client, n).items()})


def main() -> None:
    args = harness.child_args(__doc__)
    if args.impl:
        return measure(args)
    mock = ("--mode", "turn", "--delay-ms", DELAY_MS, "--workers", WORKERS)
    with harness.workspace() as (root, small), harness.mock_provider(*mock, "--read-path", small) as url:
        results = harness.run_rounds(__file__, harness.IMPLS, url, root)
    print(f"concurrent callers (ours threads, peers asyncio tasks on one loop), each {RUNS} agent runs, "
          f"mock delay {DELAY_MS} ms, min-max of {harness.ROUNDS} rounds; pinned to "
          f"{len(harness.pin_cpus())} CPUs, unpinned {len(os.sched_getaffinity(0))}:")
    for mode, by_impl in results.items():
        for impl, r in by_impl.items():
            if "error" not in r:
                rates = "; ".join(
                    f"{n}: {harness.spread(r[str(n)], 1)} runs/s ({r[f'busy{n}'][1]:.1f} CPUs)" for n in COUNTS
                )
                print(f"  {mode:<8} {impl:<12} {rates}")
        harness.describe_failures(by_impl)
        ours = by_impl["qavo_code"]
        if "error" not in ours:
            lo, hi = ours["32"][0] / ours["1"][1], ours["32"][1] / ours["1"][0]
            line = f"  {mode:<8} ours 32-vs-1 {lo:.1f}-{hi:.1f}x; {harness.goal(lo >= 25)} (>= 25x)"
            peers = [(k, v["32"]) for k, v in by_impl.items() if k in harness.PEERS and "32" in v]
            if peers:
                name, best = max(peers, key=lambda item: item[1][0])  # the highest rate is the fastest
                line += f"; 32 callers ours / {name} {ours['32'][0] / best[1]:.1f}-{ours['32'][1] / best[0]:.1f}x"
            print(line)


if __name__ == "__main__":
    sys.exit(main())
