"""Hooks on a session: registration and its errors, what a Python handler's
reply does to a tool call, and handlers that raise or hang."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from agent_support import agent, clear_script, provider, run_in_thread, send_one_read  # noqa: F401 - fixtures

NAMES = (
    "pre_tool_use, post_tool_use, generate_start, generate_end, session_start, session_end, "
    "skill_load, skill_unload, pre_prompt, post_response, on_error"
)


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "notes.txt").write_text("alpha\n")
    return tmp_path


@pytest.fixture
def session(agent, workspace, provider):
    return agent.session(str(workspace), permissive=True)




def test_registration_counts_replaces_and_unregisters(session):
    assert session.hook_count() == 0
    session.register_hook("h", "pre_tool_use")
    session.register_hook("h", "post_tool_use", {}, {"priority": 1})
    assert session.hook_count() == 1
    session.register_hook("s", "session_start", handler=lambda e: None)
    assert session.hook_count() == 2
    assert session.unregister_hook("h") is True
    assert session.unregister_hook("h") is False
    assert session.unregister_hook("never") is False
    assert session.hook_count() == 1


@pytest.mark.parametrize("spelling", ["PreToolUse", "pre-tool-use", "", "PRE_TOOL_USE"])
def test_unknown_event_type_names_the_text_and_lists_the_eleven(session, spelling):
    with pytest.raises(ValueError) as err:
        session.register_hook("h", spelling)
    assert str(err.value) == f"Invalid hook event type: '{spelling}'. Expected one of: {NAMES}"
    assert session.hook_count() == 0


@pytest.mark.parametrize(
    "matcher, config, error",
    [
        ({"tool": 3}, None, TypeError),
        ({"skill": None}, None, TypeError),
        (None, {"priority": "high"}, TypeError),
        (None, {"async_execution": 1}, TypeError),
        (None, {"priority": 2**31}, OverflowError),
        (None, {"timeout_ms": -1}, OverflowError),
        ("tool", None, TypeError),
    ],
)
def test_wrong_types_register_nothing(session, matcher, config, error):
    with pytest.raises(error):
        session.register_hook("h", "pre_tool_use", matcher, config)
    assert session.hook_count() == 0


@pytest.mark.parametrize(
    "reply, blocked_with",
    [
        (None, None),
        ({"action": "continue"}, None),
        ({"action": "block", "reason": "no reading"}, "no reading"),
        ({"action": "block"}, "Blocked by hook"),
        ({"action": "block", "reason": 5}, "Blocked by hook"),
        ({"action": "Block"}, None),
        ({"action": "skip"}, None),
        ({"action": "retry", "delay_ms": -5}, None),
        ({"action": 1}, None),
        ("block", None),
        (["block"], None),
    ],
    ids=repr,
)
def test_a_handlers_reply_decides_the_tool_call(session, provider, workspace, reply, blocked_with):
    session.register_hook("h", "pre_tool_use", {"tool": "read"}, handler=lambda event: reply)
    result = send_one_read(session, provider, str(workspace / "notes.txt"))
    if blocked_with is None:
        assert "alpha" in result
    else:
        assert "Tool 'read' blocked by hook: " + blocked_with in result
        assert "alpha" not in result


def test_the_event_dict_and_priority_order(session, provider, workspace):
    seen = []
    session.register_hook("late", "pre_tool_use", config={"priority": 10}, handler=lambda e: seen.append("late"))
    session.register_hook("early", "pre_tool_use", config={"priority": -5}, handler=lambda e: seen.append(e))
    session.register_hook("other-tool", "pre_tool_use", {"tool": "bash"}, handler=lambda e: seen.append("bash"))
    send_one_read(session, provider, str(workspace / "notes.txt"))
    event, later = seen
    assert later == "late"
    assert event["event_type"] == "pre_tool_use"
    assert list(event["payload"]) == ["session_id", "tool", "args", "working_directory", "recent_tools"]
    assert event["payload"]["tool"] == "read"
    assert event["payload"]["args"] == {"file_path": str(workspace / "notes.txt")}
    assert event["payload"]["session_id"] == session.session_id


def test_skip_ends_the_firing_before_a_block(session, provider, workspace):
    session.register_hook("skip", "pre_tool_use", config={"priority": 1}, handler=lambda e: {"action": "skip"})
    session.register_hook("block", "pre_tool_use", config={"priority": 2}, handler=lambda e: {"action": "block"})
    assert "alpha" in send_one_read(session, provider, str(workspace / "notes.txt"))


@pytest.fixture
def warnings_logged():
    """The messages of the warnings the "qavo_code" logger receives meanwhile."""

    class Keep(logging.Handler):
        def __init__(self):
            super().__init__(logging.WARNING)
            self.messages = []

        def emit(self, record):
            self.messages.append(record.getMessage())

    keep = Keep()
    logger = logging.getLogger("qavo_code")
    logger.addHandler(keep)
    try:
        yield keep.messages
    finally:
        logger.removeHandler(keep)


def test_a_handler_that_raises_lets_the_call_run_with_a_warning(session, provider, workspace, warnings_logged):
    def boom(event):
        raise RuntimeError("handler broke")

    session.register_hook("boom", "pre_tool_use", handler=boom)
    session.register_hook("not-callable", "pre_tool_use", handler=42)
    assert "alpha" in send_one_read(session, provider, str(workspace / "notes.txt"))
    assert sorted(m for m in warnings_logged if m.startswith("Hook ")) == [
        "Hook 'boom' raised on pre_tool_use (RuntimeError: handler broke); going on as if it had answered continue",
        "Hook 'not-callable' raised on pre_tool_use (TypeError: 'int' object is not callable); going on as if it "
        "had answered continue",
    ]


def test_a_handler_that_hangs_past_its_time_limit_counts_as_continue(session, provider, workspace,
                                                                      warnings_logged):
    entered = threading.Event()
    release = threading.Event()

    def hangs(event):
        entered.set()
        release.wait(30)
        return {"action": "block", "reason": "too late"}

    session.register_hook("hangs", "pre_tool_use", config={"timeout_ms": 200}, handler=hangs)
    try:
        start = time.monotonic()
        result = send_one_read(session, provider, str(workspace / "notes.txt"))
        assert entered.is_set()
        assert "alpha" in result and "too late" not in result
        assert time.monotonic() - start < 20  # not the handler's 30 s
        assert [m for m in warnings_logged if m.startswith("Hook ")] == [
            "Hook 'hangs' gave no answer on pre_tool_use within its time limit of 200 ms; going on as if it had "
            "answered continue"]
    finally:
        release.set()


def test_unregister_drops_the_handler_and_reregistering_keeps_it(session, provider, workspace):
    calls = []
    session.register_hook("h", "pre_tool_use", handler=lambda e: calls.append(1) or {"action": "block"})
    session.register_hook("h", "pre_tool_use", {"tool": "read"})  # no handler: the first one stays bound
    assert "blocked by hook" in send_one_read(session, provider, str(workspace / "notes.txt"))
    assert session.unregister_hook("h") is True
    session.register_hook("h", "pre_tool_use")  # the handler went with the hook
    assert "alpha" in send_one_read(session, provider, str(workspace / "notes.txt"))
    assert calls == [1]


def test_hooks_of_kinds_never_fired_are_counted_but_never_called(session, provider, workspace):
    calls = []
    for kind in ("session_start", "session_end", "skill_load", "skill_unload"):
        session.register_hook(kind, kind, handler=lambda e: calls.append(e))
    assert session.hook_count() == 4
    send_one_read(session, provider, str(workspace / "notes.txt"))
    assert calls == []


def test_hundreds_of_hung_handlers_leave_file_tools_running(session, provider, workspace):
    # Each detached handler hangs until released: more of them than the
    # blocking pool has threads, which file tools and stores also need.
    release = threading.Event()
    for i in range(600):
        session.register_hook(f"hung-{i}", "pre_tool_use", config={"async_execution": True},
                              handler=lambda e: release.wait(120))
    try:
        thread, box = run_in_thread(lambda: send_one_read(session, provider, str(workspace / "notes.txt")))
        thread.join(timeout=60)
        assert not thread.is_alive(), "the read waited behind the hung handlers"
        assert "alpha" in box["result"]
    finally:
        release.set()


def test_cancel_ends_a_run_whose_pre_tool_use_hook_still_decides(session, provider, workspace):
    entered = threading.Event()
    release = threading.Event()

    def decides_slowly(event):
        entered.set()
        release.wait(120)

    session.register_hook("slow", "pre_tool_use", config={"timeout_ms": 120000}, handler=decides_slowly)
    provider.script({"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": "notes.txt"}}]})
    try:
        thread, box = run_in_thread(lambda: session.send("read it"))
        assert entered.wait(30)
        assert session.cancel() is True
        thread.join(timeout=60)  # far below the hook's two minutes
        assert not thread.is_alive()
        assert isinstance(box.get("error"), RuntimeError), box
        assert "cancelled" in str(box["error"])
    finally:
        release.set()


EXIT_WITH_A_RUNNING_HOOK = """
import sys, threading, time
sys.path[:0] = {paths!r}
from agent_support import make_agent, send_one_read
from fake_provider import FakeProvider
provider = FakeProvider().start()
session = make_agent(provider).session({workspace!r}, permissive=True)
entered = threading.Event()
def still_running(event):
    entered.set()
    while True:  # wakes every millisecond, so it asks for the GIL while the interpreter shuts down
        time.sleep(0.001)
session.register_hook("h", "pre_tool_use", config={{"timeout_ms": 50}}, handler=still_running)
assert "alpha" in send_one_read(session, provider, {path!r})
assert entered.is_set()
print("exiting", flush=True)
"""


@pytest.mark.parametrize("busy", [False, True], ids=["sleeping", "busy"])
def test_the_interpreter_exits_cleanly_while_a_hook_runs(workspace, busy):
    here = Path(__file__).resolve().parent
    script = EXIT_WITH_A_RUNNING_HOOK.format(
        paths=[str(here), str(here.parent / "support"), *sys.path],
        workspace=str(workspace), path=str(workspace / "notes.txt"))
    if busy:
        script = script.replace("time.sleep(0.001)", "sum(range(1000))")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.stdout.decode().strip() == "exiting", done.stderr.decode()
    assert done.returncode == 0, done.stderr.decode()
