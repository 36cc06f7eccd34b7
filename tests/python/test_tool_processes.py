"""What the processes a session's tools start may see and how long they
live: the agent's model credentials stay out of their environment, and a
shell still running is killed when the host lets go of the session or the
interpreter exits."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import qavo_code
from agent_support import agent, clear_script, provider, wait_for  # noqa: F401 - fixtures

# The shell notes itself and a sleeper that holds its output open, then waits.
SLEEPER = "echo $$ > shell.pid; sleep 300 & echo $! > sleep.pid; wait"


def script_sleeper(provider) -> None:
    clear_script(provider)
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "bash", "input": {"command": SLEEPER}}]},
        {"text": "never reached"},
    )


def started_pids(workspace: Path) -> list[int]:
    """The shell's and its sleeper's ids, once both are written."""
    files = [workspace / "shell.pid", workspace / "sleep.pid"]
    wait_for(lambda: all(f.exists() and f.read_text().strip() for f in files), timeout=30)
    return [int(f.read_text()) for f in files]


def gone(pid: int) -> bool:
    """No such process, or a zombie nobody reaped (killed all the same)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def test_bash_does_not_inherit_the_model_credentials(provider, tmp_path, monkeypatch):
    monkeypatch.setenv("QAVO_TEST_PROVIDER_KEY", "sk-from-the-environment")
    monkeypatch.setenv("QAVO_TEST_VISIBLE", "visible")
    hcl = textwrap.dedent(f"""
        default_model = "anthropic/fake-model"
        providers {{
          name = "anthropic"
          api_key = env("QAVO_TEST_PROVIDER_KEY")
          base_url = "{provider.url}"
          models {{
            id = "fake-model"
          }}
        }}
        """)
    session = qavo_code.Agent.create(hcl).session(str(tmp_path), permissive=True)
    command = 'echo "${QAVO_TEST_PROVIDER_KEY-unset} ${QAVO_TEST_VISIBLE-unset}"'
    assert session.bash(command) == "unset visible\n"
    assert session.tool("bash", {"command": command}).output == "unset visible\n"


def test_a_stream_keeps_its_session(agent, provider, tmp_path):
    clear_script(provider)
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "bash", "input": {"command": "echo hi"}}]},
        {"text": "done"},
    )
    events = list(agent.session(str(tmp_path), permissive=True).stream("go"))
    assert events[-1].event_type == "end" and events[-1].text == "done"


def test_dropping_the_session_kills_its_running_shell(agent, provider, tmp_path):
    script_sleeper(provider)
    session = agent.session(str(tmp_path), permissive=True)
    stream = session.stream("go")
    pids = started_pids(tmp_path)
    del stream, session
    gc.collect()
    wait_for(lambda: all(gone(p) for p in pids), timeout=30)
    clear_script(provider)


def test_interpreter_exit_kills_a_running_shell(provider, tmp_path):
    script_sleeper(provider)
    # The session and its stream are leaked, so only the exit itself can end the shell.
    child = textwrap.dedent(f"""
        import ctypes, os, sys, time
        import qavo_code
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from agent_support import agent_hcl
        session = qavo_code.Agent.create(agent_hcl({provider.url!r})).session({str(tmp_path)!r}, permissive=True)
        stream = session.stream("go")
        deadline = time.monotonic() + 30
        while not os.path.exists({str(tmp_path / "sleep.pid")!r}) and time.monotonic() < deadline:
            time.sleep(0.01)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(session))
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(stream))
        """)
    done = subprocess.run([sys.executable, "-c", child], env=dict(os.environ), timeout=60, capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    pids = started_pids(tmp_path)
    wait_for(lambda: all(gone(p) for p in pids), timeout=30)
    clear_script(provider)
