"""Agent definitions from Python: sessions shaped by a named definition
(session_for_agent), agent directories taken into a live session
(register_agent_dir), and a delegated child answering through the session,
all against the loopback fake provider."""

from __future__ import annotations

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
