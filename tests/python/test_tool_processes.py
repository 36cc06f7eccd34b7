"""What the processes a session's tools start may see and how long they
live: the agent's model credentials stay out of their environment, and a
shell still running is killed when the host lets go of the session or the
interpreter exits."""

from __future__ import annotations

import gc
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import qavo_code
from agent_support import agent, clear_script, provider, records, run_in_thread, wait_for  # noqa: F401 - fixtures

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
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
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


def test_a_shell_inherits_no_descriptor_of_the_host(agent, provider, tmp_path):
    # The host holds a descriptor it lets children inherit, and the model's
    # connection stays open in the pool after the first reply.
    leaked = os.open(os.devnull, os.O_RDONLY)
    os.set_inheritable(leaked, True)
    try:
        clear_script(provider)
        provider.script(
            {"tool_calls": [{"id": "t1", "name": "bash", "input": {"command": "ls /proc/self/fd"}}]},
            {"text": "done"},
        )
        session = agent.session(str(tmp_path), permissive=True)
        assert session.send("go").text == "done"
        # ls lists its own directory descriptor too, the lowest free one.
        assert provider.requests[-1]["body"]["messages"][-1]["content"][0]["content"] == "0\n1\n2\n3\n"
        assert session.bash("ls /proc/self/fd") == "0\n1\n2\n3\n"
    finally:
        os.close(leaked)


@pytest.mark.parametrize("host", ["reaping thread", "SIGCHLD ignored"])
def test_bash_keeps_its_output_when_the_host_reaps_children_itself(agent, tmp_path, host):
    session = agent.session(str(tmp_path), permissive=True)
    stop = threading.Event()

    def reap_any():
        while not stop.is_set():
            try:
                os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                time.sleep(0.001)

    reaper = threading.Thread(target=reap_any)
    old = signal.signal(signal.SIGCHLD, signal.SIG_IGN) if host == "SIGCHLD ignored" else None
    if old is None:
        reaper.start()
    try:
        for i in range(30):
            result = session.tool("bash", {"command": f"echo {i}; exit {i % 2}"})
            assert result.output == f"{i}\n"
            # The shell's reaper is out of the host's reach: its status is kept.
            assert result.exit_code == i % 2
    finally:
        if old is None:
            stop.set()
            reaper.join()
        else:
            signal.signal(signal.SIGCHLD, old)


def test_cancel_returns_once_the_shells_group_is_gone_and_logs_no_failure(agent, provider, tmp_path, records):
    # The shell and two sleepers of its group, each noted before the wait.
    command = "echo $$ > shell.pid; sleep 300 & sleep 300 & echo $! > sleep.pid; wait"
    clear_script(provider)
    provider.script({"tool_calls": [{"id": "t1", "name": "bash", "input": {"command": command}}]})
    session = agent.session(str(tmp_path), permissive=True)
    logging.getLogger("qavo_code").setLevel(logging.DEBUG)
    thread, box = run_in_thread(lambda: session.send("go"))
    pids = started_pids(tmp_path)
    assert session.cancel() is True
    # No waiting here: cancel() itself waited for them.
    assert [p for p in pids if not gone(p)] == []
    thread.join(60)
    assert "cancelled" in str(box.get("error"))
    loud = [r.getMessage() for r in records if r.levelno > logging.INFO]
    assert loud == []


# Jobs a command leaves behind, each noting its pid: a plain background job,
# one in a session of its own and one immune to hangups. None holds the
# call's output, so the call returns at once.
JOBS = ("sleep 300 >/dev/null 2>&1 & echo $! > bg.pid; "
        "setsid sh -c 'echo $$ > setsid.pid; exec sleep 300' >/dev/null 2>&1 & "
        "nohup sleep 300 >/dev/null 2>&1 & echo $! > nohup.pid")
JOB_FILES = ("bg.pid", "setsid.pid", "nohup.pid")
# The `setsid` job writes its own id: a command that goes on once it has
# cannot end before every job is known.
JOBS_KNOWN = JOBS + "; until [ -s setsid.pid ]; do sleep 0.01; done"


def job_pids(workspace: Path) -> list[int]:
    files = [workspace / name for name in JOB_FILES]
    wait_for(lambda: all(f.exists() and f.read_text().strip() for f in files), timeout=30)
    return [int(f.read_text()) for f in files]


def test_jobs_outlive_their_call_but_not_their_session(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    assert session.bash(JOBS + "; echo started") == "started\n"
    jobs = job_pids(tmp_path)
    # A later call finds them running: a server started for the next call.
    assert session.bash("kill -0 " + " ".join(map(str, jobs)) + " && echo running") == "running\n"
    del session
    gc.collect()
    wait_for(lambda: all(gone(p) for p in jobs), timeout=30)


def test_a_calls_time_limit_ends_its_whole_tree(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    result = session.tool("bash", {"command": JOBS_KNOWN + "; sleep 300", "timeout": 2000})
    assert "timed out" in result.output
    wait_for(lambda: all(gone(p) for p in job_pids(tmp_path)), timeout=30)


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


# --- a host that ends by SIGKILL, Ctrl-C or exit ----------------------------------------------------

HERE = Path(__file__).resolve().parent

# A child interpreter with its own fake provider starts a tool shell (through
# a session or an orchestrated subagent), waits for the shell's pid files in
# `ws`, then does `then`.
HOST = textwrap.dedent("""
    import os, signal, sys, threading, time
    # A host started as a background job inherits SIGINT ignored: take it as a terminal would.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = [{support!r}, {here!r}]
    import qavo_code
    from fake_provider import FakeProvider
    from agent_support import agent_hcl, wait_for
    ws = {ws!r}

    def gone(pid):
        try:
            stat = open(f"/proc/{{pid}}/stat").read()
        except (FileNotFoundError, ProcessLookupError):
            return True
        return stat[stat.rindex(")") + 2] == "Z"

    def pids():
        files = [os.path.join(ws, n) for n in ("shell.pid", "sleep.pid")]
        wait_for(lambda: all(os.path.exists(f) and open(f).read().strip() for f in files), timeout=30)
        return [int(open(f).read()) for f in files]

    with FakeProvider() as provider:
        provider.script({{"tool_calls": [{{"id": "t1", "name": "bash", "input": {{"command": {command!r}}}}}]}},
                        {{"text": "never reached"}})
        agent = qavo_code.Agent.create(agent_hcl(provider.url))
        {start}
        started = pids()
        {then}
""")

STARTS = {
    "session": "session = agent.session(ws, permissive=True); stream = session.stream('go')",
    "subagent": ("orch = qavo_code.Orchestrator.create(agent); "
                 "handle = orch.spawn_subagent(qavo_code.SubAgentConfig('general', 'go', permissive=True, "
                 "workspace=ws))"),
}


def host_script(tmp_path: Path, start: str, then: str, command: str = SLEEPER) -> str:
    return HOST.format(support=str(HERE.parent / "support"), here=str(HERE), ws=str(tmp_path), command=command,
                       start=start, then=then)


@pytest.mark.parametrize("start", STARTS.values(), ids=STARTS.keys())
def test_a_killed_host_takes_its_tool_shell_along(tmp_path, start):
    # The shell becomes the sleep: the process the host started itself.
    command = "echo $$ > shell.pid; echo $$ > sleep.pid; exec sleep 300"
    host = subprocess.Popen([sys.executable, "-c", host_script(tmp_path, start, "time.sleep(120)", command)],
                            stderr=subprocess.PIPE)
    try:
        [shell, _] = started_pids(tmp_path)
        assert not gone(shell)
        host.kill()
        host.wait(60)
        wait_for(lambda: gone(shell), timeout=30)
    finally:
        host.kill()
        host.wait(60)
        host.stderr.close()


@pytest.mark.parametrize("then", ["os.kill(os.getpid(), signal.SIGKILL)", "os._exit(0)", "sys.exit(0)"],
                         ids=["killed", "_exit", "exit"])
def test_jobs_a_command_left_end_with_their_host(tmp_path, then):
    # The shell notes itself, leaves its jobs behind and waits on a sleeper
    # (`sleep.pid`), so the call is still running when the host ends.
    command = JOBS_KNOWN + "; echo $$ > shell.pid; sleep 300 & echo $! > sleep.pid; wait"
    done = subprocess.run([sys.executable, "-c", host_script(tmp_path, STARTS["session"], then, command)],
                          capture_output=True, timeout=120)
    assert done.returncode in (0, -signal.SIGKILL), done.stderr.decode()
    pids = started_pids(tmp_path) + job_pids(tmp_path)
    wait_for(lambda: all(gone(p) for p in pids), timeout=30)


# Ctrl-C lands on the host's main thread while it waits (asleep for 50 ms
# on end, with the GIL left free, after `ready`: no other wait comes then);
# the shell and its sleeper are gone before the host goes on.
INTERRUPTED = """
ready = threading.Event()

def interrupt():
    ready.wait()
    stat = f"/proc/self/task/{threading.main_thread().native_id}/stat"
    asleep = 0
    while asleep < 5:
        text = open(stat).read()
        asleep = asleep + 1 if text[text.rindex(")") + 2] == "S" else 0
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
try:
    ready.set()
    {wait}
except KeyboardInterrupt:
    print("interrupted")
wait_for(lambda: all(gone(p) for p in started), timeout=30)
print("gone")
"""

WAITS = {"handle.wait": "handle.wait()", "wait_all": "orch.wait_all()"}


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_in_a_subagent_wait_ends_its_shell(tmp_path, wait):
    then = textwrap.indent(INTERRUPTED.replace("{wait}", wait), " " * 4).strip()
    done = subprocess.run([sys.executable, "-c", host_script(tmp_path, STARTS["subagent"], then)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted", "gone"], done.stderr


def test_interpreter_exit_ends_a_running_subagents_shell(tmp_path):
    # Leaked, so only the exit itself can end the shell.
    leak = "import ctypes; ctypes.pythonapi.Py_IncRef(ctypes.py_object(orch)); " \
           "ctypes.pythonapi.Py_IncRef(ctypes.py_object(handle))"
    done = subprocess.run([sys.executable, "-c", host_script(tmp_path, STARTS["subagent"], leak)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    wait_for(lambda: all(gone(p) for p in started_pids(tmp_path)), timeout=30)
