"""An orchestrator fan-out with a cancel: one subagent's shell call waits for
this program, three read-only subagents map the code at once meanwhile, and
the waiting one is then cancelled instead of answered.

    python examples/fanout.py --config agent.hcl
"""

from __future__ import annotations

import time

from _common import arguments

import qavo_code
from qavo_code import Orchestrator, SessionQueueConfig, SubAgentConfig

QUESTIONS = ["What does greet.py print?", "What does README.md describe?", "Which files are there?"]


def wait_for_host_call(orch: Orchestrator, subagent_id: str, limit_s: float = 120) -> dict:
    deadline = time.monotonic() + limit_s
    while not orch.pending_external_tasks_for(subagent_id):
        if time.monotonic() > deadline:
            raise SystemExit("the subagent's shell call never reached the host")
        time.sleep(0.05)
    return orch.pending_external_tasks_for(subagent_id)[0]


def main() -> None:
    args = arguments(__doc__.splitlines()[0])
    orch = Orchestrator.create(qavo_code.Agent.create(args.config))

    # The execute lane (where bash runs) goes to the host: its calls wait in
    # pending_external_tasks_for until this program answers or cancels them.
    lanes = SessionQueueConfig()
    lanes.set_lane_handler("execute", "external")
    waiting = orch.spawn_subagent(SubAgentConfig("general", "Run python3 greet.py Ada.", workspace=args.workspace,
                                                 permissive=True, lane_config=lanes))
    call = wait_for_host_call(orch, waiting.id)
    print(f"{waiting.id} waits for the host to run its {call['command_type']} {call['payload']}")

    handles = [orch.spawn_subagent(SubAgentConfig("explore", q, workspace=args.workspace)) for q in QUESTIONS]
    for question, handle in zip(QUESTIONS, handles, strict=True):
        print(f"{handle.id}: {question}\n  {handle.wait()}")

    waiting.cancel()
    try:
        waiting.wait()
    except RuntimeError as err:
        print(f"{waiting.id}: {err}")
    print(f"states: {dict(orch.get_all_states())}")


if __name__ == "__main__":
    main()
