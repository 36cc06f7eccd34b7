"""The programs of examples/ run as a user runs them, each against the
loopback fake provider with the model's replies scripted, and print what
they are for."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from agent_support import agent_hcl, provider  # noqa: F401  (fixture)

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def call(tool_id: str, name: str, **args) -> dict:
    return {"id": tool_id, "name": name, "input": args}


def run_example(name: str, provider, tmp_path) -> str:
    env = dict(os.environ, QAVO_EXAMPLE_CONFIG=agent_hcl(provider.url))
    done = subprocess.run([sys.executable, str(EXAMPLES / name), "--workspace", str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "greet.py").write_text('print("Helo, " + __import__("sys").argv[1])\n')
    (tmp_path / "README.md").write_text("# greet\n\nSays hello.\n")
    return tmp_path


def test_review_subagent_reads_and_is_refused_writes(provider, workspace):
    provider.script({"tool_calls": [call("t1", "read", file_path="greet.py"),
                                    call("t2", "write", file_path="greet.py", content="x")]},
                    {"text": "greet.py:1 misspells Hello."})
    out = run_example("review_subagent.py", provider, workspace)
    assert out.splitlines() == ["[read ran]", "[write refused]", "greet.py:1 misspells Hello."]
    assert "Helo" in (workspace / "greet.py").read_text()


def test_team_does_a_rejected_task_again(provider, workspace):
    provider.script({"text": '{"tasks": ["add --shout"]}'}, {"text": "added"},
                    {"text": "REJECTED: this cannot be APPROVED yet, there is no test"},
                    {"text": "added, with a test"}, {"text": "APPROVED"})
    out = run_example("team.py", provider, workspace)
    assert "[done] add --shout\n  added, with a test\n" in out
    assert "[rejected]" not in out


def test_fanout_answers_three_and_cancels_the_waiting_one(provider, workspace):
    provider.script({"tool_calls": [call("t1", "bash", command="python3 greet.py Ada")]})
    out = run_example("fanout.py", provider, workspace)
    assert "subagent-1 waits for the host to run its bash" in out
    for question in ("What does greet.py print?", "What does README.md describe?", "Which files are there?"):
        assert f"fake reply to: {question}" in out
    assert "subagent-1: Wait failed: SubAgent was cancelled" in out
    assert "'subagent-1': 'Cancelled'" in out


def test_mcp_tools_calls_the_sdk_server(provider, workspace):
    provider.script({"tool_calls": [call("t1", "mcp__words__count_words", text="one two three")]},
                    {"text": "README.md has three words."})
    out = run_example("mcp_tools.py", provider, workspace)
    assert out.splitlines()[0].startswith("words: 2 tools, status {'connected': True")
    assert "[mcp__words__count_words] 3" in out
    assert "README.md has three words." in out


def test_an_example_without_a_configuration_says_what_it_needs(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "QAVO_EXAMPLE_CONFIG"}
    done = subprocess.run([sys.executable, str(EXAMPLES / "team.py")], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2 and "--config or QAVO_EXAMPLE_CONFIG" in done.stderr
