"""Delegation seen from Python on the loopback fake provider: a streamed run
on a session with a lane queue ends with its own end after its children's
events (which carry the child's run id), an orchestrated subagent whose
child delegates answers with its own text, the Skill tool's child reaches
the session's tools and prompt, every session has the built-in skills
(however builtin_skills is given) and so keeps its tools beside a loaded
skill that names few, and every delegated model call follows /model."""

from __future__ import annotations

import pytest

import qavo_code
from agent_support import provider, wait_script_taken  # noqa: F401 - fixtures

TWO_MODELS = """
default_model = "anthropic/fake-model"
providers {{
  name = "anthropic"
  api_key = "sk-test-secret"
  base_url = "{url}"
  models {{
    id = "fake-model"
  }}
  models {{
    id = "fake-model-2"
  }}
}}
"""


@pytest.fixture(scope="module")
def agent(provider):
    return qavo_code.Agent.create(TWO_MODELS.format(url=provider.url))


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    (ws / "src").mkdir(parents=True)
    (ws / "src" / "auth.py").write_text("def check():\n    return validate_token(request)\n")
    (ws / "notes.md").write_text("# Notes\nThe release ships on Friday.\n")
    return ws


def queued_session(agent, workspace, **kwargs):
    return agent.session(str(workspace), queue_config=qavo_code.SessionQueueConfig(), permissive=True, **kwargs)


def task_call(call_id="t1", prompt="look around"):
    return {"id": call_id, "name": "task", "input": {"agent": "general", "description": "d", "prompt": prompt}}


def tool_results(request) -> list[dict]:
    content = request["body"]["messages"][-1]["content"]
    return [block for block in content if isinstance(block, dict) and block.get("type") == "tool_result"]


def tool_result_text(request) -> str:
    return str(tool_results(request)[0]["content"])


def system_text(request) -> str:
    system = request["body"]["system"]
    return system if isinstance(system, str) else "".join(block["text"] for block in system)


def index_of(events, event_type, **attrs) -> int:
    for i, e in enumerate(events):
        if e.event_type == event_type and all(getattr(e, k) == v for k, v in attrs.items()):
            return i
    raise AssertionError(f"no {event_type} {attrs} in {[e.event_type for e in events]}")


# --- a streamed run ends with its own end ----------------------------------------------------

@pytest.mark.parametrize(
    "call, children, children_count",
    [
        pytest.param({"tool_calls": [task_call()]}, [{"text": "child says hi"}], 1, id="task"),
        pytest.param(
            {"tool_calls": [{"id": "t1", "name": "parallel_task", "input": {"tasks": [
                {"agent": "general", "description": "a", "prompt": "one"},
                {"agent": "general", "description": "b", "prompt": "two"}]}}]},
            [{"text": "child says hi"}, {"text": "child says hi"}], 2, id="parallel_task"),
        pytest.param(
            {"tool_calls": [{"id": "t1", "name": "run_team", "input": {"goal": "write alpha"}}]},
            # the lead's task list, the worker's answer, the reviewer's verdict
            [{"text": '{"tasks": ["write alpha"]}'}, {"text": "child says hi"}, {"text": "APPROVED"}], 3,
            id="run_team"),
    ],
)
def test_a_streamed_run_ends_with_its_own_end_after_its_childrens(agent, provider, workspace, call, children,
                                                                 children_count):
    session = queued_session(agent, workspace)
    provider.script(call, *children, {"text": "the parent's answer"})
    events = list(session.stream("delegate it"))

    end = events[-1]
    assert (end.event_type, end.text, end.origin) == ("end", "the parent's answer", None)
    assert [e for e in events if e.event_type in ("end", "error") and e.origin is None] == [end]
    # Every child announced, closed and relayed before the parent's end.
    starts = [e for e in events if e.event_type == "subagent_start"]
    ends = [e for e in events if e.event_type == "subagent_end"]
    assert len(starts) == len(ends) == children_count
    child_runs = {e.text for e in starts}
    assert all(run.startswith("subagent-task-") for run in child_runs)
    assert index_of(events, "tool_end", tool_id="t1") < len(events) - 1
    assert max(events.index(e) for e in ends) < len(events) - 1
    # The children's own events carry their run id; the parent's carry none.
    relayed = [e for e in events if e.origin is not None]
    assert {e.origin for e in relayed} == child_runs
    child_ends = [e for e in relayed if e.event_type == "end"]
    assert len(child_ends) == children_count and "child says hi" in {e.text for e in child_ends}
    assert [e.origin for e in events if e.event_type == "start"] == [None] + [e.origin for e in relayed
                                                                             if e.event_type == "start"]


def test_an_orchestrated_subagent_whose_child_delegates_answers_itself(agent, provider, workspace):
    provider.script({"tool_calls": [task_call()]}, {"text": "the grandchild's answer"},
                    {"text": "the subagent's own answer"})
    orch = qavo_code.Orchestrator.create(agent)
    # An agent type without a definition: `general` may not delegate.
    handle = orch.spawn_subagent(qavo_code.SubAgentConfig(
        "coordinator", "do it", permissive=True, workspace=str(workspace),
        lane_config=qavo_code.SessionQueueConfig()))
    events = list(handle.events())
    assert handle.wait() == "the subagent's own answer"
    assert events[-1]["event_type"] == "sub_agent_completed"
    assert events[-1]["output"] == "the subagent's own answer"
    relayed = [e for e in events if e.get("origin")]
    assert {e["type"] for e in relayed} >= {"agent_start", "text_delta", "agent_end"}


def test_a_failed_delegation_shows_the_model_its_cause(agent, provider, workspace):
    session = agent.session(str(workspace), permissive=True)
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "task", "input": {"agent": "general", "description": "d"}}]},
        {"text": "fixed"},
    )
    assert session.send("delegate").text == "fixed"
    seen = tool_result_text(provider.requests[-1])
    assert "Invalid task parameters: missing field `prompt`" in seen


# --- the Skill tool --------------------------------------------------------------------------

# Each built-in skill with allowed tools, and a call of its first one.
# find-skills names catalogue tools that this build does not have.
FIRST_TOOL_CALLS = [
    ("agentic-search", "agentic_search", {"query": "validate_token"}, "validate_token"),
    ("agentic-parse", "agentic_parse", {"path": "notes.md"}, "Agentic Parse"),
    ("code-search", "read", {"file_path": "notes.md"}, "ships on Friday"),
    ("code-review", "read", {"file_path": "notes.md"}, "ships on Friday"),
    ("explain-code", "read", {"file_path": "notes.md"}, "ships on Friday"),
    ("find-bugs", "read", {"file_path": "notes.md"}, "ships on Friday"),
    ("delegate-task", "task", {"agent": "explore", "description": "d", "prompt": "p"}, "the grandchild"),
]


def test_the_builtin_skills_list_is_covered():
    with_tools = {s.name for s in qavo_code.builtin_skills()} - {"builtin-tools", "find-skills"}
    assert with_tools == {name for name, *_ in FIRST_TOOL_CALLS}



# Each way of giving the builtin_skills option, and leaving it out.
BUILTIN_SKILLS_WAYS = [
    pytest.param({}, id="session-not-given"),
    pytest.param({"builtin_skills": False}, id="session-False"),
    pytest.param({"builtin_skills": True}, id="session-True"),
    pytest.param({"options": False}, id="options-False"),
    pytest.param({"options": True}, id="options-True"),
]


@pytest.mark.parametrize("way", BUILTIN_SKILLS_WAYS)
def test_every_session_has_the_builtin_skills_and_keeps_its_tools(agent, provider, workspace, way):
    # A loaded skill whose allowed-tools name only read: without the
    # built-ins beside it (builtin-tools names no allowed-tools) the skill
    # gate would refuse every other tool of the session's model.
    skills = workspace.parent / "skills"
    skills.mkdir()
    (skills / "notes.md").write_text(
        '---\nname: notes\ndescription: Reads notes\nallowed-tools: "read(*)"\n---\nRead.\n')
    if "options" in way:
        opts = qavo_code.SessionOptions()
        opts.builtin_skills, opts.skill_dirs = way["options"], [str(skills)]
        session = agent.session(str(workspace), opts, permissive=True)
    else:
        session = agent.session(str(workspace), skill_dirs=[str(skills)], permissive=True, **way)
    provider.script({"tool_calls": [{"id": "b1", "name": "bash", "input": {"command": "echo ran"}}]},
                    {"text": "done"})
    assert session.send("run it").text == "done"
    system = system_text(provider.requests[0])
    assert [s.name for s in qavo_code.builtin_skills() if s.name not in system] == []
    assert "notes" in system
    [result] = tool_results(provider.requests[-1])
    assert not result.get("is_error"), result
    assert "ran" in str(result["content"])

@pytest.mark.parametrize("skill, tool, args, seen", FIRST_TOOL_CALLS, ids=[c[0] for c in FIRST_TOOL_CALLS])
def test_each_builtin_skill_runs_its_first_tool(agent, provider, workspace, skill, tool, args, seen):
    opts = qavo_code.SessionOptions()
    opts.plugins = [qavo_code.AgenticSearch(), qavo_code.AgenticParse()]
    session = agent.session(str(workspace), opts, permissive=True)
    grandchild = [{"text": "the grandchild"}] if tool == "task" else []
    provider.script(
        {"tool_calls": [{"id": "s1", "name": "Skill", "input": {"skill_name": skill}}]},
        {"tool_calls": [{"id": "c1", "name": tool, "input": args}]},
        *grandchild,
        {"text": "the skill's answer"},
        {"text": "done"},
    )
    assert session.send("use the skill").text == "done"
    child_first, child_last = provider.requests[1], provider.requests[-2]
    assert tool in [t["name"] for t in child_first["body"]["tools"]]
    [result] = tool_results(child_last)
    assert not result.get("is_error"), result
    assert seen in str(result["content"])
    assert "the skill's answer" in tool_result_text(provider.requests[-1])


def test_the_skill_child_keeps_the_sessions_prompt_but_the_role(agent, provider, workspace):
    (workspace / "AGENTS.md").write_text("Project rule: name the file you read.\n")
    opts = qavo_code.SessionOptions()
    opts.role, opts.guidelines = "You are the session's role.", "Guideline: be exact."
    opts.response_style = "Style: short lines."
    session = agent.session(str(workspace), opts, permissive=True)
    provider.script(
        {"tool_calls": [{"id": "s1", "name": "Skill", "input": {"skill_name": "code-review"}}]},
        {"text": "reviewed"},
        {"text": "done"},
    )
    assert session.send("review").text == "done"
    system = system_text(provider.requests[1])
    for kept in ("Project rule: name the file you read.", "Guideline: be exact.", "Style: short lines.",
                 "You are executing the 'code-review' skill."):
        assert kept in system
    assert "You are the session's role." not in system
    assert "You are the session's role." in system_text(provider.requests[0])


# --- /model reaches every delegated call -----------------------------------------------------

@pytest.mark.parametrize(
    "calls, asked",
    [
        pytest.param([{"tool_calls": [task_call()]}, {"text": "child"}], 1, id="task"),
        pytest.param([{"tool_calls": [{"id": "s1", "name": "Skill", "input": {"skill_name": "code-review"}}]},
                      {"text": "child"}], 1, id="Skill"),
        pytest.param([{"tool_calls": [{"id": "p1", "name": "agentic_parse",
                                       "input": {"path": "notes.md", "query": "When?"}}]},
                      {"text": "On Friday."}], 1, id="agentic_parse"),
    ],
)
def test_delegated_calls_go_to_the_model_switched_to(agent, provider, workspace, calls, asked):
    opts = qavo_code.SessionOptions()
    opts.plugins = [qavo_code.AgenticParse()]
    session = agent.session(str(workspace), opts, permissive=True)
    assert "fake-model-2" in session.send("/model anthropic/fake-model-2").text
    provider.script(*calls, {"text": "done"})
    assert session.send("go").text == "done"
    models = [r["body"]["model"] for r in provider.requests]
    assert len(models) == 2 + asked
    assert models == ["fake-model-2"] * len(models)
