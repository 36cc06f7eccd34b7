"""What the Python benchmarks share: the mock provider's process, the
workspace with its small file, one child process per client measured, and
the figures' arithmetic.

Each measurement script is its own driver: run without --impl it starts the
mock, runs itself once per client with --impl (a fresh interpreter each, so
one client's imports and threads cannot weigh on another's) and prints the
figures side by side; with --impl it measures one client and prints one JSON
line.

A figure is the spread (min-max) of ROUNDS rounds (at least three); every
round measures each client once, so the clients of one round share the
machine's state. A client is measured pinned to the CPUs of BENCH_PIN_CPUS
(default: the first two this process may use) and unpinned, as users run it.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
# Each name is also the module that `import` loads.
IMPLS = ["qavo_code", "agents", "pydantic_ai"]
PEERS = IMPLS[1:]
ROUNDS = max(3, int(os.environ.get("ROUNDS", "3")))
MODES = ["pinned", "unpinned"]


def pin_cpus() -> set[int]:
    """The CPUs a pinned client runs on."""
    if spec := os.environ.get("BENCH_PIN_CPUS"):
        return {int(c) for c in spec.split(",")}
    return set(sorted(os.sched_getaffinity(0))[:2])


def mock_cpus() -> set[int]:
    """The CPUs the mock runs on: those this process may not use, when there
    are any, so that it does not compete with the client being measured.
    BENCH_MOCK_CPUS=client puts it on the client's own CPUs instead: on a
    shared machine, with the whole run pinned to its quiet CPUs, the other
    CPUs' load would otherwise slow the mock's side of every latency figure."""
    ours = os.sched_getaffinity(0)
    if os.environ.get("BENCH_MOCK_CPUS") == "client":
        return ours
    return (ours - pin_cpus()) or ours


@contextlib.contextmanager
def mock_provider(*args: str) -> Iterator[str]:
    """Runs mock_provider.py with `args`; yields its base URL (no path)."""
    cpus = mock_cpus()
    proc = subprocess.Popen(
        [sys.executable, str(HERE / "mock_provider.py"), *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, cpus),
    )
    try:
        assert proc.stdout is not None
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            raise RuntimeError(f"the mock provider did not start: {line}")
        yield f"http://127.0.0.1:{line[1]}"
    finally:
        assert proc.stdin is not None
        proc.stdin.close()  # the mock serves until its standard input closes
        proc.wait(timeout=10)


@contextlib.contextmanager
def workspace() -> Iterator[tuple[str, str]]:
    """A temporary workspace and the small file in it that the tool reads."""
    with tempfile.TemporaryDirectory(prefix="qavo-pybench-") as root:
        small = Path(root) / "small.txt"
        small.write_text("".join(f"line {i}: the quick brown fox\n" for i in range(20)))
        yield str(Path(root).resolve()), str(small.resolve())


def run_impl(script: str, impl: str, *args: str, cpus: set[int] | None = None) -> dict[str, Any]:
    """Runs `script --impl impl args` in a new interpreter, on `cpus` when
    given; its last output line as JSON, or {"error": ...} when it fails."""
    proc = subprocess.run(
        [sys.executable, script, "--impl", impl, *args],
        capture_output=True,
        text=True,
        preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None,
    )
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return {"error": tail[:200]}
    return json.loads(lines[-1])


def run_impls(script: str, impls: list[str], base_url: str, root: str, *args: str, repeats: int = 1) -> dict:
    """Each of `impls` measured by `script` against the mock at `base_url`
    with the workspace `root`, in `repeats` fresh interpreters: the median
    of each figure, or the first failure when none ran."""
    results = {}
    for impl in impls:
        where = ("--base-url", base_url, "--workspace", root)
        runs = [run_impl(script, impl, *where, *args) for _ in range(repeats)]
        good = [r for r in runs if "error" not in r]
        results[impl] = {k: median([r[k] for r in good]) for k in good[0]} if good else runs[0]
    return results


Spread = dict[str, tuple[float, float]]


def run_rounds(
    script: str, impls: list[str], base_url: str, root: str, *args: str, modes: list[str] = MODES
) -> dict[str, dict[str, Spread | dict[str, Any]]]:
    """Each of `impls` measured by `script` in each of `modes`, ROUNDS times,
    the round the outer loop: {mode: {impl: {figure: (min, max)}}}, or
    {"error": ...} for a client that failed in any round (a figure over
    fewer rounds would not be the same figure)."""
    where = ("--base-url", base_url, "--workspace", root)
    runs: dict[str, dict[str, list[dict[str, Any]]]] = {m: {i: [] for i in impls} for m in modes}
    for _ in range(ROUNDS):
        for mode in modes:
            cpus = pin_cpus() if mode == "pinned" else None
            for impl in impls:
                runs[mode][impl].append(run_impl(script, impl, *where, *args, cpus=cpus))
    out: dict[str, dict[str, Any]] = {}
    for mode, by_impl in runs.items():
        out[mode] = {}
        for impl, rs in by_impl.items():
            bad = [r for r in rs if "error" in r]
            out[mode][impl] = bad[0] if bad else {k: (min(r[k] for r in rs), max(r[k] for r in rs)) for k in rs[0]}
    return out


def spread(value: tuple[float, float], width: int = 8, digits: int = 1) -> str:
    lo, hi = value
    return f"{lo:{width}.{digits}f}-{hi:<{width}.{digits}f}"


def ratio_spread(peer: tuple[float, float], ours: tuple[float, float]) -> tuple[float, float]:
    """The ratio peer/ours at its least and its most favourable to us."""
    return peer[0] / ours[1], peer[1] / ours[0]


def fastest_peer_spread(results: dict[str, Any], key: str) -> tuple[str, tuple[float, float]] | None:
    """The peer with the lowest `key` (by its best round), among those that ran."""
    ran = [(name, results[name][key]) for name in PEERS if key in results.get(name, {})]
    return min(ran, key=lambda item: item[1][0]) if ran else None


Extra = Callable[[argparse.ArgumentParser], None]


def child_args(description: str, extra: Extra | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--impl")
    parser.add_argument("--base-url")
    parser.add_argument("--workspace")
    if extra:
        extra(parser)
    return parser.parse_args()


def voluntary_switches() -> dict[int, int]:
    """Each live thread's voluntary context switches so far (its sleeps: a
    wait that blocked, then a wake), by thread id."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[int(tid)] = int(line.split()[1])
        except OSError:  # the thread has ended
            pass
    return out


def switches_since(before: dict[int, int]) -> int:
    """The process's voluntary switches since `before` (threads started
    since count whole; those that ended meanwhile are lost)."""
    return sum(n - before.get(tid, 0) for tid, n in voluntary_switches().items())


def emit(record: dict[str, Any]) -> None:
    print(json.dumps(record), flush=True)


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def median(values: list[float]) -> float:
    return statistics.median(values)


def goal(ok: bool) -> str:
    return "goal met" if ok else "goal NOT met"


def fastest_peer(results: dict[str, dict[str, Any]], key: str) -> tuple[str, float] | None:
    """The peer with the lowest `key`, among those that ran."""
    ran = [(name, results[name][key]) for name in PEERS if key in results.get(name, {})]
    return min(ran, key=lambda item: item[1]) if ran else None


def describe_failures(results: dict[str, dict[str, Any]]) -> None:
    for name, result in results.items():
        if "error" in result:
            print(f"  {name}: did not run ({result['error']})")
