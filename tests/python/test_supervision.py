"""Supervised sessions against the scripted supervisor
(tests/support/vtq_harness.py, run in a process of its own): a block, a
modified call, a supervisor that cannot be reached, and the bounded
handshake that waits without the GIL."""

from __future__ import annotations

import contextlib
import json
import logging
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from agent_support import agent, clear_script, provider, send_one_read, wait_for  # noqa: F401 - fixtures
from qavo_code import HttpTransport, SessionOptions, UnixSocketTransport, WebSocketTransport

HARNESS = Path(__file__).resolve().parents[1] / "support" / "vtq_harness.py"
TRANSPORTS = {"ws": WebSocketTransport, "wss": WebSocketTransport, "http": HttpTransport}


@contextlib.contextmanager
def harness(link: str, scenario: dict, record: Path | None = None, tls_dir: Path | None = None):
    """A supervisor on loopback; yields the transport object pointing at it.
    "wss" writes its certificate to tls_dir/cert.pem."""
    args = [sys.executable, str(HARNESS), "--link", link, "--scenario", json.dumps(scenario), "--lifetime", "60"]
    if record:
        args += ["--record", str(record)]
    if tls_dir:
        args += ["--tls-dir", str(tls_dir)]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        yield TRANSPORTS[link](f"{link}://127.0.0.1:{line.split()[1]}/vtq")
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


@pytest.fixture
def workspace(tmp_path, provider):
    (tmp_path / "notes.txt").write_text("alpha\n")
    (tmp_path / "other.txt").write_text("omega\n")
    return tmp_path


def supervised(agent, workspace, transport):
    opts = SessionOptions()
    opts.vtq_transport = transport
    return agent.session(str(workspace), opts, permissive=True)




@pytest.mark.parametrize("link", ["ws", "wss", "http"])
def test_a_supervisor_block_refuses_the_call_and_local_hooks_stay_silent(
    agent, provider, workspace, link, tmp_path, monkeypatch
):
    scenario = {"events": {"pre_action": [{"decision": "block", "reason": "not on my watch"}]}}
    record = tmp_path / "received.jsonl"
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "cert.pem"))  # trusts the wss harness alone
    with harness(link, scenario, record, tls_dir=tmp_path) as transport:
        session = supervised(agent, workspace, transport)
        assert session.init_warning is None
        local = []
        session.register_hook("local", "pre_tool_use", handler=lambda e: local.append(e))
        result = send_one_read(session, provider, str(workspace / "notes.txt"))
    assert "Tool 'read' blocked by hook: not on my watch" in result
    assert "alpha" not in result
    assert local == [] and session.hook_count() == 1
    received = [json.loads(line)["message"] for line in record.read_text().splitlines() if "message" in line]
    assert received[0]["method"] == "vtq/handshake"
    pre_action = [m for m in received if (m.get("params") or {}).get("event_type") == "pre_action"]
    assert pre_action[0]["params"]["payload"]["tool"] == "read"


@pytest.mark.parametrize("link", ["ws", "http"])
def test_a_supervisor_that_modifies_the_arguments_runs_the_modified_call(agent, provider, workspace, link):
    modified = {"args": {"file_path": str(workspace / "other.txt")}}
    scenario = {"events": {"pre_action": [{"decision": "modify", "modified_payload": modified}]}}
    with harness(link, scenario) as transport:
        result = send_one_read(supervised(agent, workspace, transport), provider, str(workspace / "notes.txt"))
    assert "omega" in result and "alpha" not in result


def logged(caplog, text: str) -> list[str]:
    """The qavo_code logger's warnings so far that hold `text`."""
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == "qavo_code" and r.levelno == logging.WARNING and text in r.getMessage()
    ]


def test_an_unreachable_supervisor_leaves_the_session_unsupervised_and_says_so(agent, provider, workspace, caplog):
    session = supervised(agent, workspace, WebSocketTransport("ws://127.0.0.1:1/vtq"))
    assert session.init_warning.startswith(
        "Failed to create VTQ executor: Transport error: WebSocket connection failed: "
    )
    assert session.init_warning.endswith(" — continuing without VTQ")
    # Through the module's logger, as every other warning of the core.
    wait_for(lambda: logged(caplog, "Failed to create VTQ executor"))
    assert logged(caplog, "Failed to create VTQ executor") == [session.init_warning]
    # Unsupervised: the session's own hooks fire.
    session.register_hook("local", "pre_tool_use", handler=lambda e: {"action": "block", "reason": "local"})
    assert "Tool 'read' blocked by hook: local" in send_one_read(session, provider, str(workspace / "notes.txt"))


def test_an_untrusted_certificate_is_refused_at_once_and_the_session_goes_on(
    agent, provider, workspace, tmp_path, monkeypatch
):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)  # the system's store, which knows nothing of the harness
    with harness("wss", {}, tls_dir=tmp_path) as transport:
        start = time.monotonic()
        session = supervised(agent, workspace, transport)
        waited = time.monotonic() - start
    assert session.init_warning == (
        "Failed to create VTQ executor: Transport error: WebSocket connection failed: "
        "the server's certificate was not accepted: self-signed certificate — continuing without VTQ"
    )
    assert waited < 9  # below the handshake's 10 s limit: refused, not waited out
    session.register_hook("local", "pre_tool_use", handler=lambda e: {"action": "block", "reason": "local"})
    assert "Tool 'read' blocked by hook: local" in send_one_read(session, provider, str(workspace / "notes.txt"))


def test_a_unix_socket_transport_is_not_available(agent, workspace, caplog):
    session = supervised(agent, workspace, UnixSocketTransport("/tmp/nowhere.sock"))
    assert session.init_warning == (
        "Failed to create VTQ executor: Capability not supported: Unix socket transport not yet implemented"
        " — continuing without VTQ"
    )
    wait_for(lambda: logged(caplog, "Failed to create VTQ executor"))
    assert len(logged(caplog, "Failed to create VTQ executor")) == 1


def test_without_a_transport_nothing_is_said(agent, workspace, caplog):
    session = agent.session(str(workspace), SessionOptions())
    assert session.init_warning is None
    assert not logged(caplog, "VTQ")


def test_an_http_handshake_that_never_ends_is_cut_at_ten_seconds_without_the_gil(agent, workspace):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    with harness("http", {"handshake": {"delay_ms": 30000}}) as transport:
        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            start = time.monotonic()
            session = supervised(agent, workspace, transport)
            waited = time.monotonic() - start
        finally:
            stop.set()
            ticker.join()
    assert session.init_warning == "Failed to create VTQ executor: Timeout after 10000ms — continuing without VTQ"
    assert 9 < waited < 25
    assert len(ticks) > 100  # the other thread ran while the handshake waited


@pytest.mark.parametrize("key", ["arguments", "args"])
def test_a_modified_call_is_read_from_the_key_the_request_used(agent, provider, workspace, key):
    modified = {key: {"file_path": str(workspace / "other.txt")}}
    scenario = {"events": {"pre_action": [{"decision": "modify", "modified_payload": modified}]}}
    with harness("ws", scenario) as transport:
        result = send_one_read(supervised(agent, workspace, transport), provider, str(workspace / "notes.txt"))
    assert "omega" in result and "alpha" not in result


@pytest.mark.parametrize(
    "steps, outcome",
    [
        ([{"decision": "defer", "retry_after_ms": 5}, {"decision": "allow"}], "alpha"),
        ([{"decision": "defer", "retry_after_ms": 5}, {"decision": "block", "reason": "later: no"}], "later: no"),
        ([{"decision": "defer", "retry_after_ms": 1, "reason": "busy"}],
         "Deferred by the supervisor 6 times without a decision: busy"),
    ],
    ids=["then-allow", "then-block", "for-ever"],
)
def test_a_deferral_waits_and_asks_again(agent, provider, workspace, tmp_path, steps, outcome):
    record = tmp_path / "received.jsonl"
    with harness("ws", {"events": {"pre_action": steps}}, record) as transport:
        result = send_one_read(supervised(agent, workspace, transport), provider, str(workspace / "notes.txt"))
    assert outcome in result
    received = [json.loads(line)["message"] for line in record.read_text().splitlines() if "message" in line]
    asked = [m for m in received if (m.get("params") or {}).get("event_type") == "pre_action"]
    assert len(asked) == (6 if "6 times" in outcome else 2)


@pytest.mark.parametrize("first", [True, False], ids=["pre-prompt", "generate-start"])
def test_a_supervisor_block_of_the_prompt_ends_the_run(agent, provider, workspace, first):
    # The run asks "pre_prompt" twice: for the prompt, then before the model call.
    block = {"decision": "block", "reason": "not this prompt"}
    steps = [block] if first else [{"decision": "allow"}, block]
    asked_before = len(provider.requests)
    with harness("ws", {"events": {"pre_prompt": steps}}) as transport:
        session = supervised(agent, workspace, transport)
        with pytest.raises(RuntimeError, match="not this prompt"):
            session.send("hello")
    assert len(provider.requests) == asked_before  # the model never saw it


LOST = "VTQ supervisor connection lost — tool calls are refused until it is back"


def test_a_supervisor_that_goes_away_refuses_tool_calls_until_it_is_back(agent, provider, workspace, caplog):
    scenario = {"events": {"pre_action": [{"close": True}, {"decision": "block", "reason": "back"}]}}
    with harness("ws", scenario) as transport:
        session = supervised(agent, workspace, transport)
        session.register_hook("local", "pre_tool_use", handler=lambda e: {"action": "continue"})
        # The supervisor closes the link on the first call: that call is
        # refused, naming the loss, and the session's own hooks do not take over.
        result = send_one_read(session, provider, str(workspace / "notes.txt"))
        assert LOST in result and "alpha" not in result
        wait_for(lambda: logged(caplog, LOST))
        # Opened again after its backoff, the supervisor decides once more.
        outcomes = []

        def decided_again():
            outcomes.append(send_one_read(session, provider, str(workspace / "notes.txt")))
            return "back" in outcomes[-1]

        wait_for(decided_again)
        assert all(LOST in r for r in outcomes[:-1]) and not any("alpha" in r for r in outcomes)
        assert session.init_warning is None


def test_a_huge_argument_reaches_the_supervisor_cut(agent, provider, workspace, tmp_path):
    # The harness's WebSocket server keeps its library's 1 MiB frame limit.
    record = tmp_path / "received.jsonl"
    with harness("ws", {"events": {"pre_action": {"decision": "block", "reason": "seen"}}}, record) as transport:
        session = supervised(agent, workspace, transport)
        huge = {"command": "echo hi", "extra": "x" * 1_500_000}
        provider.script({"tool_calls": [{"id": "t1", "name": "bash", "input": huge}]}, {"text": "done"})
        assert session.send("run it").text == "done"
        result = str(provider.requests[-1]["body"]["messages"][-1])
    assert "seen" in result and LOST not in result
    lines = [line for line in record.read_text().splitlines() if '"event_type": "pre_action"' in line]
    assert len(lines) == 1 and len(lines[0]) < 300 * 1024
    arguments = json.loads(lines[0])["message"]["params"]["payload"]["arguments"]
    assert arguments["command"] == "echo hi" and arguments["extra"].endswith(" bytes cut]")


@pytest.mark.parametrize("given", [42, "ws://127.0.0.1:1/vtq", SessionOptions(), WebSocketTransport])
def test_anything_but_a_transport_is_refused(given):
    opts = SessionOptions()
    with pytest.raises(TypeError, match="UnixSocketTransport"):
        opts.vtq_transport = given
    assert opts.vtq_transport is None
