"""A host that forks while it sends: the parent keeps getting its own
replies, objects made before the fork refuse at once in the child, and a new
Agent works there. The fake provider's default reply echoes the prompt, so
replies crossed between the processes would show."""

from __future__ import annotations

import gc
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time
import traceback
import warnings

import pytest

import qavo_code
from agent_support import agent, agent_hcl, make_agent, provider  # noqa: F401

BOUND = 60.0  # seconds any child or wait may take; reaching it is a failure


def echo(prompt: str) -> str:
    return f"fake reply to: {prompt}"


class ParentSender:
    """Sends numbered prompts on one session from a thread of the parent until
    stopped, keeping every reply that was not its own echo."""

    def __init__(self, session) -> None:
        self.session = session
        self.sent = 0
        self.wrong: list[str] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            prompt = f"parent-{self.sent}"
            try:
                text = self.session.send(prompt).text
            except Exception as e:  # noqa: BLE001 - reported by the test
                text = f"{type(e).__name__}: {e}"
            if text != echo(prompt):
                self.wrong.append(f"{prompt!r} got {text!r}")
            self.sent += 1

    def __enter__(self) -> ParentSender:
        self._thread.start()
        deadline = time.monotonic() + BOUND
        while self.sent < 2:  # under way before the first fork
            assert time.monotonic() < deadline, "the parent's sends did not start"
            time.sleep(0.01)
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(BOUND)
        assert not self._thread.is_alive(), "a send of the parent hangs"


def in_child(body) -> str:
    """Runs body() in a child made by os.fork; returns what it returned (or the
    failure's traceback). The child leaves with os._exit: it runs no exit
    handler of the parent's."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            outcome = str(body())
        except BaseException:  # noqa: BLE001 - handed to the parent
            outcome = traceback.format_exc()
        os.write(write_end, outcome.encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + BOUND
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            pytest.fail("the child did not end in time")
        time.sleep(0.01)
    with os.fdopen(read_end, "rb") as r:
        return r.read().decode()


@pytest.fixture
def parent_session(agent, tmp_path):  # noqa: F811 - the module's fixture
    return agent.session(str(tmp_path))


def test_objects_made_before_the_fork_refuse_at_once_in_the_child(agent, parent_session, tmp_path):  # noqa: F811
    stream = parent_session.stream("streamed before the fork")
    with ParentSender(parent_session) as sender:

        def child():
            refusals = []
            for name, call in [
                ("Session", lambda: parent_session.send("from the child")),
                ("Session", lambda: parent_session.history()),
                ("Agent", lambda: agent.session(str(tmp_path))),
                ("EventStream", lambda: next(iter(stream))),
            ]:
                try:
                    call()
                    refusals.append(f"{name}: no error")
                except RuntimeError as e:
                    refusals.append(str(e))
            # What goes now is abandoned, never destroyed, in this process.
            del call
            gc.collect()
            return "\n".join(refusals)

        start = time.monotonic()
        lines = in_child(child).splitlines()
        assert time.monotonic() - start < BOUND
        assert [line.split(" ", 1)[0] for line in lines] == ["Session", "Session", "Agent", "EventStream"]
        for line in lines:
            assert "was created before this process was forked" in line, line
            assert "create a new Agent in this process" in line, line
    last = list(stream)[-1]
    assert (last.event_type, last.text) == ("end", echo("streamed before the fork"))
    assert sender.wrong == []
    assert parent_session.send("after").text == echo("after")


def test_a_new_agent_in_the_child_works_while_the_parent_sends(provider, parent_session, tmp_path):  # noqa: F811
    with ParentSender(parent_session) as sender:

        def child():
            session = make_agent(provider).session(str(tmp_path))
            return "|".join(session.send(f"child-{i}").text for i in range(3))

        for round_ in range(3):
            assert in_child(child) == "|".join(echo(f"child-{i}") for i in range(3)), f"round {round_}"
    assert sender.wrong == []
    assert sender.sent > 2
    assert parent_session.send("after").text == echo("after")


def pool_worker(job: tuple[str, str, int]) -> str:
    url, workspace, n = job
    session = qavo_code.Agent.create(agent_hcl(url)).session(workspace)
    return session.send(f"worker-{n}").text


def test_a_fork_pool_of_agents_beside_the_parents_sends(provider, parent_session, tmp_path):  # noqa: F811
    jobs = [(provider.url, str(tmp_path), n) for n in range(6)]
    with ParentSender(parent_session) as sender:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            with multiprocessing.get_context("fork").Pool(3) as pool:
                replies = pool.map_async(pool_worker, jobs).get(timeout=BOUND)
    assert replies == [echo(f"worker-{n}") for n in range(6)]
    assert sender.wrong == []
    assert parent_session.send("after").text == echo("after")


class Hammer:
    """Calls `step` from a thread of the parent in a tight loop until stopped,
    keeping the first failure."""

    def __init__(self, step) -> None:
        self.step = step
        self.rounds = 0
        self.failure: str | None = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                self.step()
            except Exception:  # noqa: BLE001 - reported by the test
                self.failure = self.failure or traceback.format_exc()
            self.rounds += 1

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(BOUND)
        assert not self._thread.is_alive(), "a call of the parent hangs"


def test_a_new_agent_in_the_child_opens_and_runs_tools_while_the_parent_does(provider, agent, parent_session, tmp_path):  # noqa: F811
    # Each fork lands wherever the parent's threads are: opening sessions
    # (their shared prompt text), spawning tool processes (the registry of
    # processes to end at exit), sending. A lock one of them holds at the
    # fork must not stall the child's new Agent doing the same.
    hammers = [
        Hammer(lambda: agent.session(str(tmp_path))),
        Hammer(lambda: parent_session.bash("echo parent")),
        Hammer(lambda: parent_session.bash("true")),
    ]

    def child():
        session = make_agent(provider).session(str(tmp_path))
        return "|".join([session.bash("echo child").strip(), session.send("child").text])

    with ParentSender(parent_session) as sender:
        for hammer in hammers:
            hammer.start()
        try:
            deadline = time.monotonic() + BOUND
            while any(h.rounds < 2 for h in hammers):  # all under way before the first fork
                assert time.monotonic() < deadline, "the parent's calls did not start"
                time.sleep(0.01)
            for round_ in range(24):
                assert in_child(child) == "child|" + echo("child"), f"round {round_}"
        finally:
            for hammer in hammers:
                hammer.stop()
    assert [h.failure for h in hammers] == [None] * len(hammers)
    assert sender.wrong == []
    assert parent_session.bash("echo after") == "after\n"


# A host program whose child leaves the ordinary way: its interpreter's
# finalisation lets go of the objects inherited from the parent.
EXITING_CHILD = """
import os, signal, sys, threading, time
sys.path.insert(0, {support!r})
from agent_support import agent_hcl
import qavo_code

agent = qavo_code.Agent.create(agent_hcl({url!r}))
session = agent.session({workspace!r})
assert session.send("warm").text == "fake reply to: warm"
wrong, stop = [], threading.Event()

def send():
    n = 0
    while not stop.is_set():
        text = session.send(f"parent-{{n}}").text
        if text != f"fake reply to: parent-{{n}}":
            wrong.append(text)
        n += 1

sender = threading.Thread(target=send, daemon=True)
sender.start()
pid = os.fork()
if pid == 0:
    try:
        session.send("from the child")
    except RuntimeError as e:
        assert "create a new Agent" in str(e)
    else:
        raise AssertionError("the inherited session sent")
    sys.exit(0)
deadline = time.monotonic() + {bound}
while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise AssertionError("the child did not end in time")
    time.sleep(0.01)
stop.set()
sender.join({bound})
assert not sender.is_alive(), "a send of the parent hangs"
assert os.waitstatus_to_exitcode(ended[1]) == 0, ended
assert wrong == [], wrong
print("parent ok")
"""


def test_a_child_that_exits_normally_ends_at_once(provider, tmp_path):  # noqa: F811
    script = EXITING_CHILD.format(
        support=os.path.dirname(__file__), url=provider.url, workspace=str(tmp_path), bound=BOUND / 2
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=BOUND)
    assert (done.returncode, done.stdout.strip()) == (0, "parent ok"), done.stderr
