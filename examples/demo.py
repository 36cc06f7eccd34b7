"""qavo_code at work: an agent reads a file, fixes it, runs it and answers.

By default the model is the loopback fake provider of tests/support (started
here on a free port, with a scripted conversation), so the demo needs no
network and no key. To use a real provider, point the demo at a configuration
file whose default model has its API key:

    python examples/demo.py --config ~/.config/qavo/agent.hcl
    QAVO_DEMO_CONFIG=~/.config/qavo/agent.hcl python examples/demo.py

Either way the agent works on a copy of examples/workspace/ in a temporary
directory.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import qavo_code

ROOT = Path(__file__).resolve().parent.parent
TASK = (
    "greet.py prints a misspelt greeting. Read it, fix the spelling, run it with the name Ada, "
    "and tell me what it prints."
)
OUTPUT_LINES = 4  # of each tool's output


def fake_provider_script() -> list[dict]:
    """The conversation the fake model plays: read, edit, run, answer; then the follow-up."""
    return [
        {"tool_calls": [{"id": "call_read", "name": "read", "input": {"file_path": "greet.py"}}]},
        {"text": "The greeting says \"Helo\"; I'll fix it.",
         "tool_calls": [{"id": "call_edit", "name": "edit",
                         "input": {"file_path": "greet.py", "old_string": "Helo,", "new_string": "Hello,"}}]},
        {"tool_calls": [{"id": "call_run", "name": "bash", "input": {"command": "python3 greet.py Ada"}}]},
        {"text": "Fixed the spelling in greet.py (\"Helo\" → \"Hello\"). Running it with Ada prints: Hello, Ada!"},
        {"text": "greet.py now spells \"Hello\" correctly."},
    ]


class FakeProvider:
    """tests/support/fake_provider.py in a child process on a free port."""

    def __init__(self) -> None:
        script = ROOT / "tests" / "support" / "fake_provider.py"
        self.proc = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"fake provider did not start: {line!r}")
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def load(self, steps: list[dict]) -> None:
        import json
        import urllib.request

        req = urllib.request.Request(self.url + "/_script", data=json.dumps(steps).encode(), method="POST",
                                     headers={"content-type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()

    def close(self) -> None:
        self.proc.stdin.close()  # the server ends when its standard input closes
        self.proc.wait(timeout=10)


def fake_config(url: str) -> str:
    return f"""
default_model = "anthropic/demo-model"
providers {{
  name = "anthropic"
  api_key = "demo-key-not-secret"
  base_url = "{url}"
  models {{
    id = "demo-model"
  }}
}}
"""


def short(text: str, lines: int = OUTPUT_LINES) -> str:
    parts = text.rstrip("\n").splitlines()
    cut = parts[:lines]
    if len(parts) > lines:
        cut.append(f"… ({len(parts) - lines} more lines)")
    return "\n".join("      " + p for p in cut)


def show_stream(session, prompt: str) -> tuple[str, int, list[str]]:
    """Prints the run as it happens; returns the answer, its tokens and a log of the tool calls."""
    answer, tokens, calls = "", 0, []
    inputs: dict[str, str] = {}
    current = None
    at_line_start = True
    for event in session.stream(prompt):
        kind = event.event_type
        if kind == "text_delta":
            print(event.text, end="", flush=True)
            at_line_start = event.text.endswith("\n")
        elif kind == "tool_start":
            current = event.tool_id
            inputs[current] = ""
        elif kind == "tool_input_delta" and current is not None:
            inputs[current] += event.text or ""
        elif kind == "tool_end":
            if not at_line_start:
                print()
                at_line_start = True
            args = inputs.get(event.tool_id, "")
            status = "ok" if event.exit_code == 0 else f"exit {event.exit_code}"
            print(f"  ▶ {event.tool_name} {args} [{status}]")
            print(short(event.tool_output or ""))
            calls.append(f"{event.tool_name} {args}")
        elif kind == "end":
            answer, tokens = event.text or "", event.total_tokens or 0
        elif kind == "error":
            raise SystemExit(f"the run failed: {event.error}")
    if not at_line_start:
        print()
    return answer, tokens, calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=os.environ.get("QAVO_DEMO_CONFIG"),
                        help="a configuration file of a real provider (default: the loopback fake provider)")
    args = parser.parse_args()

    fake = None
    if args.config:
        config = os.path.expanduser(args.config)
        print(f"model: the default model of {config}")
    else:
        fake = FakeProvider()
        fake.load(fake_provider_script())
        config = fake_config(fake.url)
        print(f"model: the scripted fake provider at {fake.url}")
    try:
        with tempfile.TemporaryDirectory(prefix="qavo-demo-") as tmp:
            workspace = Path(tmp) / "workspace"
            shutil.copytree(ROOT / "examples" / "workspace", workspace)
            agent = qavo_code.Agent.create(config)
            session = agent.session(str(workspace), permissive=True)
            print(f"workspace: {workspace}\n")
            print(f"you: {TASK}\n")
            answer, stream_tokens, calls = show_stream(session, TASK)

            # A streamed run leaves the history alone; a follow-up with send
            # (told what the run did) is kept in it.
            done = "; ".join(calls) if calls else "none"
            follow_up = (f"Earlier you made these tool calls: {done}. You answered: {answer} "
                         "In one sentence, what changed in the workspace?")
            result = session.send(follow_up)
            print(f"\nfollow-up answer: {result.text}")
            print(f"greet.py now: {(workspace / 'greet.py').read_text().splitlines()[5].strip()}")
            print(f"\nhistory: {len(session.history())} messages")
            print(f"tokens: {stream_tokens} for the streamed run, {result.total_tokens} for the follow-up "
                  f"({result.prompt_tokens} prompt, {result.completion_tokens} completion)")
    finally:
        if fake:
            fake.close()


if __name__ == "__main__":
    main()
