"""Supervised sessions against the scripted supervisor
(tests/support/vtq_harness.py, run in a process of its own): a block, a
modified call, a supervisor that cannot be reached, and the bounded
handshake that waits without the GIL."""

from __future__ import annotations

import contextlib
import json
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


def test_an_unreachable_supervisor_leaves_the_session_unsupervised_and_says_so(agent, provider, workspace, capfd):
    session = supervised(agent, workspace, WebSocketTransport("ws://127.0.0.1:1/vtq"))
    assert session.init_warning.startswith(
        "Failed to create VTQ executor: Transport error: WebSocket connection failed: "
    )
    assert session.init_warning.endswith(" — continuing without VTQ")
    err = capfd.readouterr().err
    assert "qavo-code: failed to create VTQ executor: Transport error: WebSocket connection failed: " in err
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


def test_a_unix_socket_transport_is_not_available(agent, workspace, capfd):
    session = supervised(agent, workspace, UnixSocketTransport("/tmp/nowhere.sock"))
    assert session.init_warning == (
        "Failed to create VTQ executor: Capability not supported: Unix socket transport not yet implemented"
        " — continuing without VTQ"
    )
    assert capfd.readouterr().err.count("qavo-code: failed to create VTQ executor") == 1


def test_without_a_transport_nothing_is_said(agent, workspace, capfd):
    session = agent.session(str(workspace), SessionOptions())
    assert session.init_warning is None
    assert "VTQ" not in capfd.readouterr().err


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


def test_a_supervisor_that_goes_away_leaves_the_session_on_its_own_hooks(agent, provider, workspace):
    with harness("ws", {"events": {"pre_action": {"close": True}}}) as transport:
        session = supervised(agent, workspace, transport)
        assert session.init_warning is None
        # The supervisor closes the link on the first call: the call goes on
        # at once, unsupervised, as every later event does.
        assert "alpha" in send_one_read(session, provider, str(workspace / "notes.txt"))
        assert session.init_warning == "VTQ supervisor connection lost — continuing without VTQ"
        errors = []
        session.register_hook("errors", "on_error", handler=errors.append)
        session.register_hook("local", "pre_tool_use", handler=lambda e: {"action": "block", "reason": "local"})
        assert "Tool 'read' blocked by hook: local" in send_one_read(session, provider, str(workspace / "notes.txt"))
    wait_for(lambda: errors)
    assert errors[0]["payload"]["error_message"] == "VTQ supervisor connection lost — continuing without VTQ"


@pytest.mark.parametrize("given", [42, "ws://127.0.0.1:1/vtq", SessionOptions(), WebSocketTransport])
def test_anything_but_a_transport_is_refused(given):
    opts = SessionOptions()
    with pytest.raises(TypeError, match="UnixSocketTransport"):
        opts.vtq_transport = given
    assert opts.vtq_transport is None
