"""The user guide (docs/guide.md) is true to the module: its Python examples
run, in order and in one namespace, against the loopback fake provider and
print what their comments say; its tool table lists the tools and arguments
that the model is offered; the EventType docstring's example runs too."""

import contextlib
import io
import re
from pathlib import Path

import pytest

import qavo_code
from agent_support import provider  # noqa: F401  (fixture)

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"
TEXT = GUIDE.read_text(encoding="utf-8")
BLOCKS = re.findall(r"```python\n(.*?)```", TEXT, re.S)
[HCL] = re.findall(r"```hcl\n(.*?)```", TEXT, re.S)

# The model's replies for the examples whose prompt needs more than the fake
# provider's default answer ("fake reply to: <prompt>").
REPLIES = {
    "Run a command": [{"tool_calls": [{"id": "t1", "name": "bash", "input": {"command": "echo hi"}}]},
                      {"text": "done"}],
    "Read the notes": [{"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": "notes.txt"}}]},
                       {"text": "done"}],
    "Review the notes": [{"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": "notes.txt"}},
                                         {"id": "t2", "name": "write", "input": {"file_path": "x.txt", "content": "x"}},
                                         {"id": "t3", "name": "bash", "input": {"command": "git log -1"}}]},
                         {"text": "notes.txt:1 says hello"}],
    "Delegate the review": [{"tool_calls": [{"id": "t1", "name": "task", "input": {
                                "agent": "reviewer", "description": "Review", "prompt": "Review notes.txt"}}]},
                            {"text": "no problems"}, {"text": "all good"}],
    "Run the slow command": [{"tool_calls": [{"id": "t1", "name": "bash", "input": {"command": "echo hi"}}]}],
    "Write alpha": [{"text": '{"tasks": ["write alpha"]}'}, {"text": "alpha"},
                    {"text": "REJECTED: this cannot be APPROVED yet, it has no tests"},
                    {"text": "alpha with tests"}, {"text": "APPROVED"}],
    "Show the address": [{"tool_calls": [{"id": "t1", "name": "bash",
                                          "input": {"command": "echo mail ada@example.com"}}]},
                         {"text": "done"}],
}


def expected_output(block: str) -> list[str]:
    """What a block prints: the comment of each line that prints, and each
    comment line at the block's top level."""
    out = []
    for line in block.splitlines():
        if line.startswith("# "):
            out.append(line[2:])
        elif "print(" in line and "  # " in line:
            out.append(line.split("  # ", 1)[1].strip())
    return out


@pytest.fixture
def guide_dir(tmp_path, monkeypatch, provider):
    hcl = re.sub(r'base_url = "[^"]*"', f'base_url = "{provider.url}"', HCL)
    (tmp_path / "agent.hcl").write_text(hcl, encoding="utf-8")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "sk-test-guide")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run_block(block: str, namespace: dict) -> list[str]:
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(block, str(GUIDE), "exec"), namespace)  # noqa: S102
    return out.getvalue().splitlines()


def test_guide_examples_run_and_print_what_they_say(guide_dir, provider):
    assert len(BLOCKS) >= 6
    namespace: dict = {}
    for block in BLOCKS:
        for prompt, steps in REPLIES.items():
            if f'"{prompt}"' in block:
                provider.script(*steps)
        assert run_block(block, namespace) == expected_output(block), block


def test_guide_tool_table_is_what_the_model_is_offered(guide_dir, provider):
    rows = re.findall(r"^\| `(\w+)` \| (.*?) \|", TEXT, re.M)
    table = {name: {"args": re.findall(r"`([^`]+)`", args), "required": re.findall(r"`([^`]+)`\*", args)}
             for name, args in rows if name in qavo_code.Agent.create("agent.hcl").session(".").tool_names()}
    before = len(provider.requests)
    qavo_code.Agent.create("agent.hcl").session(".").send("list your tools")
    tools = provider.requests[before]["body"]["tools"]
    offered = {t["name"]: {"args": sorted(t["input_schema"].get("properties", {})),
                           "required": sorted(t["input_schema"].get("required", []))} for t in tools}
    assert {n: {k: sorted(v) for k, v in t.items()} for n, t in table.items()} == offered


def test_event_type_docstring_example_runs(guide_dir):
    [block] = re.findall(r"```python\n(.*?)```", qavo_code.EventType.__doc__, re.S)
    session = qavo_code.Agent.create("agent.hcl").session(".")
    assert run_block(block, {"session": session}) == ["fake reply to: Refactor this module", "Done. Tokens: 15"]
