"""A read-only review subagent: an agent file that may read and search but
never write, and a session that runs as it.

    python examples/review_subagent.py --config agent.hcl
"""

from __future__ import annotations

import os

from _common import arguments

import qavo_code

# The definition: allow rules name what the reviewer may do (and so refuse
# every other tool); the deny rules say the same about writing once more.
REVIEWER = """---
name: reviewer
description: Reads code and reports problems; changes nothing
permissions:
  allow: ["read", "grep", "glob", "ls", "Bash(git diff:*)"]
  deny: ["write", "edit", "patch"]
max_steps: 10
---
You review code. Report each problem with its file and line. Change nothing.
"""


def main() -> None:
    args = arguments(__doc__.splitlines()[0])
    agents = os.path.join(args.workspace, ".agents")
    os.makedirs(agents, exist_ok=True)
    with open(os.path.join(agents, "reviewer.md"), "w", encoding="utf-8") as f:
        f.write(REVIEWER)

    agent = qavo_code.Agent.create(args.config)
    session = agent.session_for_agent(args.workspace, "reviewer", agent_dirs=[agents])
    for event in session.stream("Review greet.py and list its problems."):
        if event.event_type == "tool_end":
            status = "ran" if event.exit_code == 0 else "refused"
            print(f"[{event.tool_name} {status}]")
        elif event.event_type == "end":
            print(event.text)
        elif event.event_type == "error":
            raise SystemExit(f"the review failed: {event.error}")


if __name__ == "__main__":
    main()
