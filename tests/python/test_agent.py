"""Agent: creation from a file or inline HCL and its error texts, the
runtime's first use, and the session-opening methods."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

import qavo_code
from agent_support import agent, agent_hcl, provider  # noqa: F401 - fixtures
from class_facts import assert_matches_golden


def test_import_starts_no_runtime_and_the_first_blocking_call_does(provider):
    # A fresh interpreter: this one's runtime is already running.
    script = textwrap.dedent(
        f"""
        import os, sys
        sys.path[:0] = {sys.path!r}
        import qavo_code
        from agent_support import runtime_thread_names, agent_hcl, wait_for
        assert runtime_thread_names() == [], runtime_thread_names()
        qavo_code.builtin_skills() if hasattr(qavo_code, "builtin_skills") else None
        assert runtime_thread_names() == [], "builtin_skills started the runtime"
        qavo_code.Agent.create(agent_hcl({provider.url!r}))
        # Each thread names itself once it runs.
        cpus = len(os.sched_getaffinity(0))
        wait_for(lambda: len(runtime_thread_names()) >= max(2, cpus))
        print(len(runtime_thread_names()), cpus)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    threads, cpus = map(int, out.stdout.split())
    # One worker per CPU (at least two), and a few blocking-pool threads named alike.
    assert max(2, cpus) <= threads <= max(2, cpus) + 4


@pytest.mark.parametrize("cls", ["Agent", "Session"])
def test_classes_have_no_constructor_and_match_golden(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(qavo_code, cls)()
    assert_matches_golden(getattr(qavo_code, cls))


def test_create_documentation():
    # The golden facts read a static method through its staticmethod wrapper,
    # whose doc is the wrapper's own: check create's here.
    assert qavo_code.Agent.create.__text_signature__ == "(config_source)"
    assert qavo_code.Agent.create.__doc__ == (
        "Create an Agent from a config file path or inline HCL string.\n\n"
        "Args:\n    config_source: Path to a .hcl file, or inline HCL string"
    )


def test_create_from_file_and_inline(provider, tmp_path, monkeypatch):
    (tmp_path / "agent.hcl").write_text(agent_hcl(provider.url))
    for source in (str(tmp_path / "agent.hcl"), agent_hcl(provider.url)):
        assert repr(qavo_code.Agent.create(source)) == "Agent(...)"
    monkeypatch.setenv("HOME", str(tmp_path))
    assert repr(qavo_code.Agent.create("~/agent.hcl")) == "Agent(...)"


@pytest.mark.parametrize(
    "source, message",
    [
        ("{dir}/missing.hcl", "Config error: Config file not found: {dir}/missing.hcl"),
        # Only the exact lower-case extensions name a file.
        ("{dir}/agent.HCL", "Failed to parse config as HCL string: "),
        ("{dir}/broken.hcl", "Failed to load config: {dir}/broken.hcl: "),
        ("providers {{", "Failed to parse config as HCL string: "),
        ('default_model = "x/y"', "default_model 'x/y' is not in the configuration: no provider 'x' lists a model 'y'"),
        # The key beside a faulty value stays out of the message.
        ('providers {{\n name = "p"\n api_key = "sk-live-key"\n base_url = 5\n}}',
         "Failed to parse config as HCL string: "),
    ],
    ids=["missing file", "upper-case extension", "broken file", "broken inline", "no default model", "secret"],
)
def test_create_errors(tmp_path, source, message):
    (tmp_path / "agent.HCL").write_text("irrelevant")
    (tmp_path / "broken.hcl").write_text("providers {")
    with pytest.raises(RuntimeError) as err:
        qavo_code.Agent.create(source.format(dir=tmp_path))
    text = str(err.value)
    assert text.startswith("Failed to create agent: " + message.format(dir=tmp_path)), text
    assert "sk-" not in text


def test_create_argument_type():
    with pytest.raises(TypeError, match="config_source"):
        qavo_code.Agent.create(5)


def test_session_defaults_and_overrides(agent, tmp_path):
    s = agent.session(str(tmp_path))
    assert s.workspace == str(tmp_path.resolve())
    assert s.init_warning is None
    assert "read" in s.tool_names()
    # False overrides are the same as none; the others are accepted.
    agent.session(str(tmp_path), planning=False, permissive=True, max_parse_retries=3, tool_timeout_ms=1000,
                  circuit_breaker_threshold=2, builtin_skills=True, goal_tracking=True)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"skill_dirs": "skills"}, TypeError, "argument 'skill_dirs': Can't extract `str` to `Vec`"),
        ({"agent_dirs": "agents"}, TypeError, "argument 'agent_dirs': Can't extract `str` to `Vec`"),
        ({"max_parse_retries": -1}, OverflowError, "argument 'max_parse_retries'"),
        ({"planning": 1}, TypeError, "argument 'planning'"),
        ({"options": 5}, TypeError, ""),
        ({"queue_config": 5}, TypeError, "argument 'queue_config'"),
        ({"model": "no-slash"}, RuntimeError, "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"),
        ({"model": "openai/gpt-4o"}, RuntimeError, "provider 'openai' or model 'gpt-4o' not found in config"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_session_argument_and_core_errors(agent, tmp_path, kwargs, error, message):
    with pytest.raises(error) as err:
        agent.session(str(tmp_path), **kwargs)
    assert str(err.value).startswith(message), str(err.value)


def test_directories_warn_alike_as_keywords_and_as_options(agent, tmp_path, capfd):
    agent.session(str(tmp_path), skill_dirs=["skills"], agent_dirs=["agents"])
    by_keyword = capfd.readouterr().err.splitlines()
    opts = qavo_code.SessionOptions()
    opts.skill_dirs, opts.agent_dirs = ["skills"], ["agents"]
    agent.session(str(tmp_path), opts)
    assert capfd.readouterr().err.splitlines() == by_keyword == []


def test_skill_dirs_reach_the_session_as_keywords_and_as_options(agent, provider, tmp_path):
    skills = tmp_path / "skills"
    (skills / "deploy").mkdir(parents=True)
    (skills / "deploy" / "SKILL.md").write_text("---\nname: deploy-check\ndescription: Checks a deploy\n---\nCheck.")
    workspace = tmp_path / "ws"
    workspace.mkdir()
    opts = qavo_code.SessionOptions()
    opts.skill_dirs = [str(skills)]
    for s in (agent.session(str(workspace), skill_dirs=[str(skills)]), agent.session(str(workspace), opts)):
        provider.script({"text": "ok"})
        assert s.send("hello").text == "ok"
        system = str(provider.requests[-1]["body"]["system"])
        assert "- **deploy-check**: Checks a deploy" in system


def test_inline_persona_and_instructions_reach_the_prompt(agent, provider, tmp_path):
    opts = qavo_code.SessionOptions()
    opts.add_persona("first", "You are a gardener")
    opts.add_instruction("hints", "Always write type hints.")
    opts.add_persona("reviewer", "You are a strict code reviewer")  # the last persona wins
    opts.add_instruction("tests", "Run the tests after each change.")
    opts.extra = "Extra words."
    provider.script({"text": "ok"})
    agent.session(str(tmp_path), opts).send("hello")
    system = provider.requests[-1]["body"]["system"]
    system = system if isinstance(system, str) else "".join(block["text"] for block in system)
    assert "You are a strict code reviewer. You operate in an agentic loop" in system
    assert "gardener" not in system and "You are QAVO Code" not in system
    assert "Extra words.\n\nAlways write type hints.\n\nRun the tests after each change." in system


def test_session_with_options_object(agent, tmp_path):
    opts = qavo_code.SessionOptions()
    s = agent.session(str(tmp_path), opts, planning=True)
    assert s.session_id


def test_resume_session(agent, provider, tmp_path):
    with pytest.raises(RuntimeError) as err:
        agent.resume_session("nope", qavo_code.SessionOptions())
    assert str(err.value) == (
        "Failed to resume session: Session error: resume_session requires a session_store in SessionOptions"
    )
    opts = qavo_code.SessionOptions()
    opts.session_store = qavo_code.MemorySessionStore()
    with pytest.raises(RuntimeError, match="^Failed to resume session: Session error: Session not found: other$"):
        agent.resume_session("other", opts)
    # One store object keeps what sessions opened with it saved; another object does not see it.
    provider.script({"text": "stored answer"})
    first = agent.session(str(tmp_path), opts)
    first.send("remember this")
    first.save()
    resumed = agent.resume_session(first.session_id, opts)
    assert [m["role"] for m in resumed.history()] == ["user", "assistant"]
    assert resumed.workspace == first.workspace
    other = qavo_code.SessionOptions()
    other.session_store = qavo_code.MemorySessionStore()
    with pytest.raises(RuntimeError, match=f"Session not found: {first.session_id}$"):
        agent.resume_session(first.session_id, other)
    with pytest.raises(TypeError, match="argument 'options'"):
        agent.resume_session("other", None)
