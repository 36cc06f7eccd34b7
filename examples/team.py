"""A team: a lead splits the goal into tasks, a worker does them, and a
reviewer approves or rejects each result (a rejected task is done again).

    python examples/team.py --config agent.hcl
"""

from __future__ import annotations

from _common import arguments

import qavo_code


def main() -> None:
    args = arguments(__doc__.splitlines()[0])
    agent = qavo_code.Agent.create(args.config)
    team = qavo_code.TeamRunner.create(agent, args.workspace)
    team.add_lead("general")
    team.add_worker("general", max_tool_rounds=20)
    # The reviewer's first "APPROVED" or "REJECTED" decides; neither rejects.
    team.add_reviewer("general", guidelines="Reply APPROVED or REJECTED first, then your reason.")
    result = team.run_until_done("Give greet.py a --shout option that prints the greeting in capitals.")
    for task in result.done_tasks:
        print(f"[done] {task.description}\n  {task.result}")
    for task in result.rejected_tasks:
        print(f"[rejected] {task.description}")
    print(f"rounds: {result.rounds}")


if __name__ == "__main__":
    main()
