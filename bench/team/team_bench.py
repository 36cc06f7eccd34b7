"""A team of a lead, four workers and a reviewer on the mock provider, every
reply held back by the same delay: wall time and client CPU per team run,
ours beside the same team built from OpenAI Agents SDK agents (each member
an agent, run with its task as a tool of the coordinator would be: the
lead's list fanned out to the four workers at once, then each result
reviewed in turn). Both see the same scripted replies: the lead lists
TASKS tasks, workers answer "done", the reviewer approves.

The critical path of the scripted delays is one lead reply, ceil(TASKS / 4)
worker replies and TASKS review replies one after another. Goals: our
client CPU at most a tenth of the peer's; our wall time within 1.2x of the
critical path. The team runs at the default settings (polls 200 ms apart):
an idle worker sleeps on the board's change signal, not once a period, and
a round's workers end as soon as none of them is at work and nothing is
left to claim, so the reviewer starts without waiting out a poll.

Where our CPU goes, by thread and by reply delay: team_share.py
(`bench/team/run.sh share`).
"""

from __future__ import annotations

import asyncio
import json
import math
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import harness  # noqa: E402

DELAY_MS = float(os.environ.get("DELAY_MS", "50"))
TASKS = int(os.environ.get("TASKS", "4"))
RUNS = int(os.environ.get("RUNS", "3"))  # team runs per interpreter, after one warm-up run
REPEATS = int(os.environ.get("REPEATS", "5"))  # fresh interpreters per client
WORKERS = 4
IMPLS = ["qavo_code", "agents"]


def open_team(qc, agent, workspace: str):
    """Our team: its members added, each bound to a session of `agent`; the
    runner, ready to run."""
    team = qc.Team("bench", qc.TeamConfig())
    members = ["lead", *[f"worker-{i}" for i in range(1, WORKERS + 1)], "reviewer"]
    for member in members:
        team.add_member(member, member.split("-")[0])
    runner = qc.TeamRunner(team)
    for member in members:
        runner.bind_session(member, agent.session(workspace))
    return runner


class QavoTeam:
    def __init__(self, base_url: str, workspace: str) -> None:
        from clients import qavo_agent

        import qavo_code

        self.qavo_code = qavo_code
        self.agent = qavo_agent(base_url)
        self.workspace = workspace

    def run(self, goal: str) -> int:
        return len(open_team(self.qavo_code, self.agent, self.workspace).run_until_done(goal).done_tasks)


class AgentsTeam:
    def __init__(self, base_url: str, workspace: str) -> None:
        os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
        from agents import Agent, OpenAIChatCompletionsModel, set_tracing_disabled
        from clients import MODEL, _openai_client

        set_tracing_disabled(True)  # tracing would export to the vendor's servers
        model = OpenAIChatCompletionsModel(model=MODEL, openai_client=_openai_client(base_url))
        self.lead = Agent(name="lead", instructions="You lead a team.", model=model)
        self.workers = [Agent(name=f"worker-{i}", instructions="You do tasks.", model=model) for i in range(WORKERS)]
        self.reviewer = Agent(name="reviewer", instructions="You review work.", model=model)
        self.loop = asyncio.new_event_loop()

    async def _run(self, goal: str) -> int:
        from agents import Runner

        lead = await Runner.run(self.lead, f"You are the lead agent in a team. Your goal is: {goal}")
        tasks = json.loads(lead.final_output)["tasks"]
        queue = list(tasks)
        results: dict[str, str] = {}

        async def work(worker) -> None:
            while queue:
                task = queue.pop(0)
                results[task] = (await Runner.run(worker, task)).final_output

        await asyncio.gather(*(work(w) for w in self.workers))
        done = 0
        for task in tasks:
            prompt = f"Review the following completed task:\n\nTask: {task}\nResult: {results[task]}\n"
            verdict = (await Runner.run(self.reviewer, prompt)).final_output
            done += "APPROVED" in verdict
        return done

    def run(self, goal: str) -> int:
        return self.loop.run_until_complete(self._run(goal))


TEAMS = {"qavo_code": QavoTeam, "agents": AgentsTeam}


def measure(args) -> None:
    team = TEAMS[args.impl](args.base_url, args.workspace)
    if team.run("Warm up.") != TASKS:
        raise SystemExit("the warm-up run did not finish its tasks")
    cpu, wall = [], []
    for i in range(args.runs):
        c, w = time.process_time(), time.perf_counter()  # process CPU: every thread of ours counts
        done = team.run(f"Build feature {i}.")
        cpu.append(time.process_time() - c)
        wall.append(time.perf_counter() - w)
        if done != TASKS:
            raise SystemExit(f"run {i} finished {done} of {TASKS} tasks")
    harness.emit({"cpu_ms": min(cpu) * 1e3, "cpu_ms_max": max(cpu) * 1e3,
                  "wall_ms": min(wall) * 1e3, "wall_ms_max": max(wall) * 1e3})


def main() -> None:
    args = harness.child_args(__doc__, lambda p: p.add_argument("--runs", type=int, default=RUNS))
    if args.impl:
        return measure(args)
    critical_ms = DELAY_MS * (1 + math.ceil(TASKS / WORKERS) + TASKS)
    mock = ("--mode", "team", "--tasks", str(TASKS), "--delay-ms", str(DELAY_MS))
    spread: dict[str, list[dict]] = {}
    with harness.workspace() as (root, _), harness.mock_provider(*mock) as url:
        for impl in IMPLS:
            runs = [harness.run_impl(__file__, impl, "--base-url", url, "--workspace", root, "--runs", str(args.runs))
                    for _ in range(REPEATS)]
            spread[impl] = runs
    print(f"team of a lead, {WORKERS} workers and a reviewer, {TASKS} tasks, every reply after {DELAY_MS:g} ms; "
          f"{REPEATS} interpreters x {args.runs} runs each (min-max over all runs):")
    print(f"  critical path of the scripted delays: {critical_ms:.0f} ms")
    figures = {}
    for impl, runs in spread.items():
        good = [r for r in runs if "error" not in r]
        if not good:
            print(f"  {impl:<10} did not run ({runs[0]['error']})")
            continue
        f = {k: (min(r[k] for r in good), max(r[k + "_max"] for r in good)) for k in ("cpu_ms", "wall_ms")}
        figures[impl] = f
        print(f"  {impl:<10} client CPU {f['cpu_ms'][0]:7.1f}-{f['cpu_ms'][1]:7.1f} ms/run; "
              f"wall {f['wall_ms'][0]:7.1f}-{f['wall_ms'][1]:7.1f} ms/run")
    ours, peer = figures.get("qavo_code"), figures.get("agents")
    if ours and peer:
        ratio = peer["cpu_ms"][0] / ours["cpu_ms"][0]
        print(f"  CPU: peer / ours {ratio:.1f}x (min over min); {harness.goal(ratio >= 10)} (>= 10x)")
    if ours:
        worst = ours["wall_ms"][1] / critical_ms
        print(f"  wall: ours / critical path {ours['wall_ms'][0] / critical_ms:.2f}-{worst:.2f}x; "
              f"{harness.goal(worst <= 1.2)} (<= 1.2x)")


if __name__ == "__main__":
    sys.exit(main())
