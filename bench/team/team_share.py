"""Where a team run's client CPU goes, thread by thread: the team of
team_bench.py (a lead, four workers and a reviewer, TASKS tasks) run RUNS
times after a warm-up run, beside the same nine model calls made one after
another on fresh sessions of the same agent, each against the mock answering
at once, holding every reply back by SHORT_MS, and by DELAY_MS.

For each shape and delay, per model call: the process's CPU, split into the
calling Python thread and the runtime's threads (each thread's own clock,
/proc/self/task/*/schedstat), and the voluntary context switches of each
(every one a sleep that ended in a wake); for the team, the CPU of its steps
too: opening the six sessions and binding them, the run, dropping the runner
with its sessions. A model call that costs more after the delay than back to
back, with the same number of wakes, pays for waking on cold caches, not for
more work; one that costs more the longer the gap, for caches that the
machine's other work and the idle CPU let go cold meanwhile.

Only the module itself. Run with `bench/team/run.sh share` (ROUNDS rounds,
each a fresh interpreter per shape and delay, min-max)."""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import harness  # noqa: E402
from team_bench import open_team  # noqa: E402

DELAY_MS = float(os.environ.get("DELAY_MS", "50"))
SHORT_MS = float(os.environ.get("SHORT_MS", "5"))
TASKS = int(os.environ.get("TASKS", "4"))
RUNS = int(os.environ.get("RUNS", "10"))
WORKERS = 4
CALLS = 1 + TASKS + TASKS  # the lead's, one per task, one review per task
SHAPES = ["team", "sends"]


def threads() -> dict[int, tuple[int, int]]:
    """Each live thread's nanoseconds on a CPU and voluntary switches."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                ran = int(f.read().split()[0])
            with open(f"/proc/self/task/{tid}/status") as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
        except OSError:  # the thread has ended
            continue
        out[int(tid)] = (ran, switches)
    return out


def split(before: dict, after: dict, caller: int) -> dict[str, float]:
    """CPU (us) and wakes since `before`, the caller's apart from the rest;
    the threads that ran at all, counted."""
    out = dict.fromkeys(["caller_us", "others_us", "caller_wakes", "others_wakes", "threads_ran"], 0.0)
    for tid, (ran, switches) in after.items():
        ran0, switches0 = before.get(tid, (0, 0))
        who = "caller" if tid == caller else "others"
        out[f"{who}_us"] += (ran - ran0) / 1e3
        out[f"{who}_wakes"] += switches - switches0
        out["threads_ran"] += ran > ran0
    return out


class Team:
    def __init__(self, agent, workspace: str) -> None:
        import qavo_code

        self.qc, self.agent, self.workspace = qavo_code, agent, workspace

    def open(self):
        return open_team(self.qc, self.agent, self.workspace)

    def run(self, runner, goal: str) -> int:
        return len(runner.run_until_done(goal).done_tasks)


def one_send(agent, workspace: str, prompt: str) -> str:
    session = agent.session(workspace)
    return session.send(prompt).text


PROMPTS = (
    ["You are the lead agent in a team. Your goal is: build it."]
    + [f"Write part {i} of the feature." for i in range(1, TASKS + 1)]
    + [f"Review the following completed task:\n\nTask: part {i}\nResult: done\n" for i in range(1, TASKS + 1)]
)


def measure(args) -> None:
    from clients import qavo_agent

    agent = qavo_agent(args.base_url)
    caller = threading.get_native_id()
    totals: dict[str, float] = {}

    def add(key: str, value: float) -> None:
        totals[key] = totals.get(key, 0.0) + value

    # The threads are read once around all the measured runs: reading them
    # costs the calling thread more than a model call does.
    if args.shape == "team":
        team = Team(agent, args.workspace)
        for i in range(RUNS + 1):
            if i == 1:
                before = threads()
            p0 = time.process_time()
            runner = team.open()
            p1 = time.process_time()
            done = team.run(runner, f"Build feature {i}.")
            p2 = time.process_time()
            del runner
            p3 = time.process_time()
            if done != TASKS:
                raise SystemExit(f"run {i} finished {done} of {TASKS} tasks")
            if i == 0:
                continue  # warm-up
            add("open_us", (p1 - p0) * 1e6)
            add("run_us", (p2 - p1) * 1e6)
            add("drop_us", (p3 - p2) * 1e6)
    else:
        for i in range(RUNS + 1):
            if i == 1:
                before = threads()
            p0 = time.process_time()
            for prompt in PROMPTS:
                if not one_send(agent, args.workspace, prompt):
                    raise SystemExit("a send got no answer")
            if i > 0:
                add("run_us", (time.process_time() - p0) * 1e6)
    for k, v in split(before, threads(), caller).items():
        add(k, v)
    figures = {k: v / RUNS / CALLS for k, v in totals.items()}
    figures["threads_ran"] = totals["threads_ran"]  # over all the runs, not per call
    harness.emit(figures)


def main() -> None:
    args = harness.child_args(__doc__, lambda p: p.add_argument("--shape", choices=SHAPES))
    if args.impl:
        return measure(args)
    runs: dict[tuple[str, float], list[dict]] = {}
    delays = [0.0, SHORT_MS, DELAY_MS]
    with harness.workspace() as (root, _), contextlib.ExitStack() as mocks:
        urls = [mocks.enter_context(harness.mock_provider("--mode", "team", "--tasks", str(TASKS),
                                                          "--delay-ms", str(d))) for d in delays]
        for _ in range(harness.ROUNDS):
            for shape in SHAPES:
                for delay, url in zip(delays, urls, strict=True):
                    where = ("--base-url", url, "--workspace", root, "--shape", shape)
                    runs.setdefault((shape, delay), []).append(harness.run_impl(__file__, "qavo_code", *where))
    print(f"per model call ({CALLS} per team run: a lead, {WORKERS} workers, a reviewer, {TASKS} tasks), "
          f"{RUNS} runs per interpreter, min-max of {harness.ROUNDS} rounds:")
    for (shape, delay), rs in runs.items():
        bad = [r for r in rs if "error" in r]
        label = f"{shape:<5} delay {delay:4.0f} ms"
        if bad:
            print(f"  {label}: did not run ({bad[0]['error']})")
            continue
        s = {k: (min(r[k] for r in rs), max(r[k] for r in rs)) for k in rs[0]}
        steps = ""
        if shape == "team":
            parts = (f"{k[:-3]} {harness.spread(s[k], 0, 0)}" for k in ("open_us", "run_us", "drop_us"))
            steps = "; steps: " + ", ".join(parts)
        print(f"  {label}: process {harness.spread(s['caller_us'], 0, 0)}(caller) + "
              f"{harness.spread(s['others_us'], 0, 0)}(runtime) us; wakes caller "
              f"{harness.spread(s['caller_wakes'], 0, 2)}, runtime {harness.spread(s['others_wakes'], 0, 2)}; "
              f"threads that ran {harness.spread(s['threads_ran'], 0, 0)}{steps}")


if __name__ == "__main__":
    sys.exit(main())
