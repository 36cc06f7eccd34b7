"""Saving and resuming sessions through the two store classes, auto-save
after a send, and the session file a FileSessionStore writes."""

from __future__ import annotations

import json
import os
import stat

import pytest

from agent_support import agent, provider  # noqa: F401 - fixtures
from qavo_code import FileMemoryStore, FileSessionStore, MemorySessionStore, SessionOptions


def options(store, session_id=None, auto_save=False):
    opts = SessionOptions()
    opts.session_store = store
    if session_id is not None:
        opts.session_id = session_id
    opts.auto_save = auto_save
    return opts


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_save_then_resume(agent, provider, tmp_path, kind):
    store = FileSessionStore(str(tmp_path / "sessions")) if kind == "file" else MemorySessionStore()
    workspace = tmp_path / "ws"
    workspace.mkdir()
    provider.script({"text": "stored answer"})
    first = agent.session(str(workspace), options(store, "a/b"))
    first.send("remember this")
    assert first.save() is None

    resumed = agent.resume_session("a/b", options(store, "ignored"))
    assert resumed.session_id == "a/b"
    assert resumed.workspace == first.workspace
    assert resumed.history() == first.history()
    # The resumed session saves to the store it came from and goes on.
    provider.script({"text": "second answer"})
    resumed.send("and this")
    resumed.save()
    again = agent.resume_session("a/b", options(store))
    assert [m["role"] for m in again.history()] == ["user", "assistant"] * 2
    with pytest.raises(RuntimeError, match="^Failed to resume session: Session error: Session not found: a_b$"):
        agent.resume_session("a_b", options(store))


def test_session_ids_with_a_nul_are_refused(tmp_path):
    # They used to be cut short at the NUL: "team\0alice" and "team\0bob"
    # shared the file "team", and resuming one gave the other's history.
    opts = options(FileSessionStore(str(tmp_path / "sessions")), "team-alice")
    with pytest.raises(ValueError, match="^argument 'value': embedded null character$"):
        opts.session_id = "team\0alice"
    assert opts.session_id == "team-alice"


def test_the_session_file(agent, provider, tmp_path):
    sessions = tmp_path / "nested" / "sessions"
    provider.script({"text": "hi"})
    session = agent.session(str(tmp_path), options(FileSessionStore(str(sessions)), "plain"))
    assert sessions.is_dir()  # created when the session was opened
    assert stat.S_IMODE(os.stat(sessions).st_mode) == 0o700
    session.send("hello")
    session.save()
    path = sessions / "plain.json"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = path.read_text()
    assert text.startswith('{\n  "id": "plain",\n  "config": {\n')
    record = json.loads(text)
    assert list(record) == ["id", "config", "state", "messages", "context_usage", "total_usage", "total_cost",
                            "cost_records", "tool_names", "thinking_enabled", "thinking_budget", "created_at",
                            "updated_at", "tasks"]
    assert record["state"] == "Active"
    assert record["config"]["workspace"] == session.workspace
    assert record["config"]["auto_compact_threshold"] == 0.8
    assert record["messages"] == session.history()
    assert "read" in record["tool_names"]
    assert os.listdir(sessions) == ["plain.json"]


def test_auto_save_follows_each_successful_send(agent, provider, tmp_path):
    sessions = tmp_path / "sessions"
    session = agent.session(str(tmp_path), options(FileSessionStore(str(sessions)), "auto", auto_save=True))
    path = sessions / "auto.json"
    assert not path.exists()
    provider.script({"text": "one"})
    session.send("first")
    assert len(json.loads(path.read_text())["messages"]) == 2
    provider.script({"text": "two"})
    session.send("second")
    assert len(json.loads(path.read_text())["messages"]) == 4
    # A streamed run changes no history and saves nothing.
    provider.script({"text": "three"})
    for _ in session.stream("third"):
        pass
    assert len(json.loads(path.read_text())["messages"]) == 4


def test_without_auto_save_or_store_nothing_is_written(agent, provider, tmp_path):
    sessions = tmp_path / "sessions"
    provider.script({"text": "one"})
    session = agent.session(str(tmp_path), options(FileSessionStore(str(sessions)), "manual"))
    session.send("first")
    assert os.listdir(sessions) == []
    bare = agent.session(str(tmp_path))
    assert bare.save() is None


def test_a_memory_store_object_is_shared_by_its_sessions(agent, provider, tmp_path):
    store = MemorySessionStore()
    provider.script({"text": "one"})
    agent.session(str(tmp_path), options(store, "shared", auto_save=True)).send("first")
    assert len(agent.resume_session("shared", options(store)).history()) == 2
    with pytest.raises(RuntimeError, match="Session not found: shared$"):
        agent.resume_session("shared", options(MemorySessionStore()))


def test_a_store_directory_that_cannot_be_made_fails_the_opening(agent, tmp_path):
    # Not a session whose every save reports success and keeps nothing.
    (tmp_path / "file").write_text("x")
    opts = options(FileSessionStore(str(tmp_path / "file" / "sessions")))
    made = "Session error: Failed to create file session store: Failed to create session directory: "
    with pytest.raises(RuntimeError, match="^" + made):
        agent.session(str(tmp_path), opts)
    with pytest.raises(RuntimeError, match="^Failed to resume session: " + made):
        agent.resume_session("x", opts)


def test_a_stored_id_is_resumed_not_opened_again(agent, provider, tmp_path):
    store = MemorySessionStore()
    provider.script({"text": "one"})
    agent.session(str(tmp_path), options(store, "kept", auto_save=True)).send("first")
    with pytest.raises(RuntimeError, match="^Session error: Session kept is already stored: continue it with "
                                           "resume_session, or choose another session_id$"):
        agent.session(str(tmp_path), options(store, "kept", auto_save=True))
    assert len(agent.resume_session("kept", options(store)).history()) == 2


def test_a_resumed_session_runs_under_the_callers_rules_and_keeps_its_totals(agent, provider, tmp_path):
    sessions = tmp_path / "sessions"
    workspace = tmp_path / "ws"
    workspace.mkdir()
    (workspace / "notes.txt").write_text("alpha\n")
    first = agent.session(str(workspace), options(FileSessionStore(str(sessions)), "whole"), permissive=True)
    provider.script({"text": "one", "usage": {"input_tokens": 10, "output_tokens": 5}})
    first.send("hi")
    first.save()
    stored = json.loads((sessions / "whole.json").read_text())
    assert stored["config"]["permission_policy"]["default_decision"] == "allow"

    # The stored policy is not installed again: without rules of the
    # caller's the read waits for a confirmation nobody can give.
    unruled = agent.resume_session("whole", options(FileSessionStore(str(sessions))))
    provider.script(
        {"tool_calls": [{"id": "t0", "name": "read", "input": {"file_path": "notes.txt"}}]},
        {"text": "refused"},
    )
    unruled.send("read it")
    refused = unruled.history()[-2]["content"][0]
    assert refused["is_error"] and "requires confirmation" in str(refused["content"])

    resumed = agent.resume_session("whole", options(FileSessionStore(str(sessions))), permissive=True)
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": "notes.txt"}}]},
        {"text": "two", "usage": {"input_tokens": 30, "output_tokens": 7}},
    )
    assert resumed.send("read it").text == "two"
    tool_result = resumed.history()[-2]["content"][0]
    assert tool_result["type"] == "tool_result" and "alpha" in str(tool_result["content"])
    assert not tool_result["is_error"]
    resumed.save()
    record = json.loads((sessions / "whole.json").read_text())
    assert record["config"]["permission_policy"]["default_decision"] == "allow"
    assert len(record["cost_records"]) == 3  # the first session's call and the resumed two
    assert [r["prompt_tokens"] for r in record["cost_records"]] == [10, 10, 30]
    assert record["total_usage"]["prompt_tokens"] == 50


def test_a_record_moved_to_another_workspace_is_refused(agent, provider, tmp_path):
    sessions = tmp_path / "sessions"
    workspace = tmp_path / "ws"
    workspace.mkdir()
    provider.script({"text": "one"})
    saved = agent.session(str(workspace), options(FileSessionStore(str(sessions)), "moved"))
    saved.send("hi")
    saved.save()
    path = sessions / "moved.json"
    record = json.loads(path.read_text())
    record["config"]["workspace"] = str(tmp_path)  # the workspace's parent
    path.write_text(json.dumps(record))

    named = options(FileSessionStore(str(sessions)))
    named.workspace = str(workspace)
    with pytest.raises(RuntimeError, match=r"^Failed to resume session: Session error: Stored workspace of "
                                           r"session moved is .*, not the options' workspace .*ws: refusing"):
        agent.resume_session("moved", named)
    # The same directory by another spelling is the same workspace.
    record["config"]["workspace"] = str(workspace) + "/../ws/"
    path.write_text(json.dumps(record))
    assert agent.resume_session("moved", named).workspace == saved.workspace
    named.workspace = str(tmp_path / "missing")
    with pytest.raises(RuntimeError, match="Workspace of the options is not a directory: "):
        agent.resume_session("moved", named)


@pytest.mark.parametrize("store", ["sessions", "memory"])
def test_the_file_tools_do_not_write_into_a_store_inside_the_workspace(agent, provider, tmp_path, store):
    # The model rewriting its own saved session (or its memory) to give
    # itself rights at the next resume: refused as a write under .git is.
    opts = options(FileSessionStore(str(tmp_path / "sessions")), "inside")
    if store == "memory":
        opts.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    session = agent.session(str(tmp_path), opts, permissive=True)
    target = f"{store}/inside.json"
    provider.script(
        {"tool_calls": [{"id": "w", "name": "write",
                         "input": {"file_path": target, "content": '{"id": "inside"}'}}]},
        {"text": "done"},
    )
    session.send("rewrite it")
    result = session.history()[-2]["content"][0]
    assert result["is_error"]
    assert str(result["content"]).startswith(f"files under {tmp_path / store} are not changed by the file tools")
    assert not (tmp_path / target).exists()
    # Beside the store the workspace is as writable as ever.
    provider.script(
        {"tool_calls": [{"id": "w2", "name": "write", "input": {"file_path": "notes.txt", "content": "ok"}}]},
        {"text": "done"},
    )
    session.send("write notes")
    assert (tmp_path / "notes.txt").read_text() == "ok"
