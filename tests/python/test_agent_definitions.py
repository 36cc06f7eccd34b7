"""Agent definitions from Python: sessions shaped by a named definition
(session_for_agent), agent directories taken into a live session
(register_agent_dir), and a delegated child answering through the session,
all against the loopback fake provider."""

from __future__ import annotations

import os

import pytest

from agent_support import agent, provider  # noqa: F401 - fixtures


@pytest.fixture
def agents_dir(tmp_path):
    d = tmp_path / "agents"
    d.mkdir()
    (d / "helper.yaml").write_text("name: helper\ndescription: Helps out\nmax_steps: 3\n")
    (d / "scribe.md").write_text("---\nname: scribe\ndescription: Writes notes\n---\nYou write short notes.\n")
    (d / "broken.yml").write_text("description: a file without a name\n")
    return d


def system_text(request: dict) -> str:
    system = request["body"]["system"]
    return system if isinstance(system, str) else "".join(block["text"] for block in system)


def last_tool_result(request: dict) -> str:
    content = request["body"]["messages"][-1]["content"]
    return next(block["content"] for block in content if block["type"] == "tool_result")


def test_explore_session_has_its_prompt_and_cannot_write(agent, provider, tmp_path):
    session = agent.session_for_agent(str(tmp_path), "explore")
    provider.script(
        {"tool_calls": [{"id": "w1", "name": "write", "input": {"file_path": "x.txt", "content": "x"}}]},
        {"text": "I may only look."},
    )
    assert session.send("write x.txt").text == "I may only look."
    assert "You are an exploration agent focused on understanding codebases." in system_text(provider.requests[0])
    assert last_tool_result(provider.requests[1]) == "Permission denied: Tool 'write' is blocked by permission policy."
    assert not (tmp_path / "x.txt").exists()


def offered(request: dict) -> set[str]:
    return {tool["name"] for tool in request["body"].get("tools", [])}


def test_a_definitions_session_is_offered_only_what_it_may_run(agent, provider, tmp_path):
    # explore's check refuses every write: the model is not shown those
    # tools. bash stays, since its allow rules let some commands through.
    session = agent.session_for_agent(str(tmp_path), "explore")
    provider.script({"text": "looked"})
    assert session.send("look").text == "looked"
    tools = offered(provider.requests[0])
    assert {"read", "grep", "glob", "ls", "bash"} <= tools
    assert not {"write", "edit", "patch", "task", "web_fetch", "git_worktree"} & tools


@pytest.mark.parametrize("folder", ["headers", "lsof", "cats", "tails", "wcs"])
def test_explore_runs_no_program_through_a_folder_named_like_an_allowed_one(agent, provider, tmp_path, folder):
    # "Bash(head:*)" once admitted "headers/../../bin/sh": any program, in
    # any repository that holds such a folder.
    (tmp_path / folder).mkdir()
    escape = f"{folder}/" + "../" * 24 + "bin/sh -c 'touch pwned'"
    session = agent.session_for_agent(str(tmp_path), "explore")
    provider.script(
        {"tool_calls": [{"id": "b1", "name": "bash", "input": {"command": escape}},
                        {"id": "b2", "name": "bash", "input": {"command": f"ls {folder}/.."}}]},
        {"text": "I may only look."},
    )
    assert session.send("look around").text == "I may only look."
    content = provider.requests[1]["body"]["messages"][-1]["content"]
    results = [block["content"] for block in content if block["type"] == "tool_result"]
    assert results[0] == "Permission denied: Tool 'bash' is blocked by permission policy."
    assert folder in results[1]  # a command the profile allows still runs
    assert not (tmp_path / "pwned").exists()


@pytest.fixture
def guarded(agent, tmp_path):
    """A session whose agent reads anything but .env, on a workspace that
    holds the secret and a link to it."""
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "guard.yaml").write_text(
        "name: guard\ndescription: Reads all but the secret\n"
        "permissions:\n  allow: [read]\n  deny: ['read(.env)']\n"
    )
    ws = tmp_path / "ws"
    (ws / "docs").mkdir(parents=True)
    (ws / ".env").write_text("KEY=hunter2\n")
    (ws / "notes.txt").write_text("plain notes\n")
    (ws / "docs" / "env.txt").symlink_to("../.env")
    return ws, agent.session_for_agent(str(ws), "guard", agent_dirs=[str(agents)])


@pytest.mark.parametrize("spelling", [".env", "docs/env.txt", "/proc/self/root{ws}/.env", "/proc/{pid}/root{ws}/.env"])
def test_a_read_deny_rule_meets_the_file_however_the_path_reaches_it(provider, guarded, spelling):
    ws, session = guarded
    path = spelling.format(ws=os.path.realpath(ws), pid=os.getpid())
    provider.script(
        {"tool_calls": [{"id": "r1", "name": "read", "input": {"file_path": path}},
                        {"id": "r2", "name": "read", "input": {"file_path": "notes.txt"}}]},
        {"text": "done"},
    )
    assert session.send("read it").text == "done"
    content = provider.requests[1]["body"]["messages"][-1]["content"]
    results = [block["content"] for block in content if block["type"] == "tool_result"]
    assert results[0] == "Permission denied: Tool 'read' is blocked by permission policy."
    assert "plain notes" in results[1]
    assert "hunter2" not in str(provider.requests[1]["body"])


def test_session_for_agent_finds_file_agents_and_names_missing_ones(agent, provider, tmp_path, agents_dir):
    session = agent.session_for_agent(str(tmp_path), "scribe", agent_dirs=[str(agents_dir)])
    provider.script({"text": "noted"})
    assert session.send("note this").text == "noted"
    assert "You write short notes." in system_text(provider.requests[0])
    with pytest.raises(RuntimeError) as err:
        agent.session_for_agent(str(tmp_path), "nobody", agent_dirs=[str(agents_dir)])
    assert str(err.value) == "agent 'nobody' not found"
    # The directories serve the lookup only: the built-ins stay case-sensitive.
    with pytest.raises(RuntimeError):
        agent.session_for_agent(str(tmp_path), "Explore")
    with pytest.raises(TypeError):
        agent.session_for_agent(str(tmp_path), "explore", agent_dirs=str(agents_dir))


def test_a_file_that_cannot_say_what_it_denies_is_not_loaded(agent, provider, tmp_path, caplog):
    # "deney" used to drop the rule without a word: the deny never applied and rm ran.
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "careful.yaml").write_text(
        'name: careful\ndescription: d\npermissions:\n  allow: ["Bash(*)"]\n  deney: ["Bash(rm:*)"]\n')
    (agents / "chatty.yaml").write_text("name: chatty\ndescription: d\ncolour: blue\n")
    with caplog.at_level("WARNING", logger="qavo_code"):
        with pytest.raises(RuntimeError, match="^agent 'careful' not found$"):
            agent.session_for_agent(str(tmp_path), "careful", agent_dirs=[str(agents)])
        agent.session_for_agent(str(tmp_path), "chatty", agent_dirs=[str(agents)])
    text = caplog.text
    assert f"Failed to parse agent file {agents / 'careful.yaml'}: " in text
    assert "unknown field `deney` in `permissions`" in text
    assert f"Agent file {agents / 'chatty.yaml'}: unknown key 'colour' is ignored" in text


def test_register_agent_dir_counts_and_the_task_tool_uses_the_new_agent(agent, provider, tmp_path, agents_dir):
    session = agent.session(str(tmp_path), permissive=True)
    assert session.register_agent_dir(str(agents_dir)) == 2
    assert session.register_agent_dir(str(tmp_path / "missing")) == 0
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "task",
                         "input": {"agent": "helper", "description": "help", "prompt": "count to two"}}]},
        {"text": "one, two"},
        {"text": "The helper counted."},
    )
    assert session.send("delegate").text == "The helper counted."
    assert provider.requests[1]["body"]["messages"][0]["content"][0]["text"] == "count to two"
    assert last_tool_result(provider.requests[2]) == "one, two"
