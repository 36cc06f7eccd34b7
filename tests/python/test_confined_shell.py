"""A shell command that only an allow rule's pattern lets through runs
confined by the kernel, from a session shaped by a definition down to the
real bash and git: the profiles' harmless-looking commands no longer reach
beside the workspace, and their own uses still work."""

from __future__ import annotations

import ctypes
import subprocess

import pytest

from agent_support import agent, provider  # noqa: F401 - fixtures


def landlock_abi() -> int:
    libc = ctypes.CDLL(None, use_errno=True)
    version = libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1))  # landlock_create_ruleset
    return max(version, 0)


pytestmark = pytest.mark.skipif(landlock_abi() < 1, reason="the kernel offers no Landlock")


@pytest.fixture
def layout(tmp_path):
    """The workspace (a repository with one changed file) and a folder
    beside it holding credentials."""
    (tmp_path / "beside").mkdir()
    (tmp_path / "beside" / "credentials").write_text("SECRET-TOKEN\n")
    ws = tmp_path / "ws"
    (ws / "src").mkdir(parents=True)
    (ws / "src" / "x.py").write_text("print(1)\n")
    env = {"GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin"}
    commit = ["-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-qm", "one"]
    for args in (["init", "-q"], ["add", "-A"], commit):
        subprocess.run(["git", *args], cwd=ws, check=True, env=env)
    (ws / "src" / "x.py").write_text("print(2)\n")
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "reviewer.md").write_text(
        "---\nname: reviewer\ndescription: Reads code; changes nothing\npermissions:\n"
        '  allow: ["read", "Bash(git diff:*)", "Bash(cat:*)"]\n  deny: ["write", "edit", "patch"]\n---\nReview.\n'
    )
    return ws, agents


def results(provider_request: dict) -> list[str]:
    content = provider_request["body"]["messages"][-1]["content"]
    return [block["content"] for block in content if block["type"] == "tool_result"]


@pytest.mark.parametrize(
    ("profile", "harmful", "harmless", "shown"),
    [
        ("explore", "head ../beside/credentials", "cat src/x.py", "print(2)"),
        ("reviewer", "git diff --no-index ../beside/credentials /dev/null", "git diff", "+print(2)"),
    ],
)
def test_a_read_only_profile_reads_only_its_workspace(agent, provider, layout, profile, harmful, harmless, shown):
    ws, agents = layout
    session = agent.session_for_agent(str(ws), profile, agent_dirs=[str(agents)])
    provider.script(
        {"tool_calls": [{"id": "b1", "name": "bash", "input": {"command": harmful}},
                        {"id": "b2", "name": "bash", "input": {"command": harmless}}]},
        {"text": "done"},
    )
    assert session.send("look").text == "done"
    leaked, used = results(provider.requests[1])
    assert "SECRET" not in leaked
    assert shown in used
