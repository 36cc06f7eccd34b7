"""An agent that uses a tool server: examples/word_server.py is started as a
child process and its tools are offered to the model as mcp__words__<tool>.

    python examples/mcp_tools.py --config agent.hcl
"""

from __future__ import annotations

import sys
from pathlib import Path

from _common import arguments

import qavo_code

SERVER = Path(__file__).resolve().parent / "word_server.py"


def main() -> None:
    args = arguments(__doc__.splitlines()[0])
    agent = qavo_code.Agent.create(args.config)
    # permissive: this program trusts its own server's tools; a default
    # session would refuse every call for want of a confirmation.
    session = agent.session(args.workspace, permissive=True)
    count = session.add_mcp_server("words", command=sys.executable, args=[str(SERVER)])
    print(f"words: {count} tools, status {session.mcp_status()['words']}")

    for event in session.stream("How many words has README.md? Use the count_words tool."):
        if event.event_type == "tool_end":
            print(f"[{event.tool_name}] {event.tool_output.strip()}")
        elif event.event_type == "end":
            print(event.text)
        elif event.event_type == "error":
            raise SystemExit(f"the run failed: {event.error}")
    session.remove_mcp_server("words")


if __name__ == "__main__":
    main()
