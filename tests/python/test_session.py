"""Session: prompts sent and streamed against the loopback fake provider,
cancellation from another thread, side questions, direct tools, history and
attachments, and many Python threads driving sessions at once."""

from __future__ import annotations

import asyncio
import base64
import json
import threading
import time

import pytest

import qavo_code
from agent_support import agent, provider, run_in_thread, wait_for, wait_script_taken  # noqa: F401 - fixtures


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "notes.txt").write_text("alpha\nbeta\n")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "main.py").write_text("print('beta')\n")
    return tmp_path


@pytest.fixture
def session(agent, workspace, provider):
    return agent.session(str(workspace), permissive=True)


def read_then_answer(path: str, answer: str) -> list[dict]:
    return [
        {"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": path}}]},
        {"text": answer, "usage": {"input_tokens": 30, "output_tokens": 7}},
    ]


def test_send_runs_tool_calls_and_updates_history(session, provider, workspace):
    provider.script(*read_then_answer(str(workspace / "notes.txt"), "The file says alpha."))
    result = session.send("What is in notes.txt?")
    assert result.text == "The file says alpha."
    assert result.tool_calls_count == 1
    assert result.prompt_tokens == 40 and result.completion_tokens == 12 and result.total_tokens == 52
    # The tool's output went back to the model.
    assert "alpha" in str(provider.requests[-1]["body"]["messages"][-1])
    roles = [m["role"] for m in session.history()]
    assert roles == ["user", "assistant", "user", "assistant"]
    assert session.history()[1]["content"][0]["type"] == "tool_use"


def test_core_failure_in_send(agent, workspace, provider):
    # One attempt per turn; a refused request is final, so the streamed
    # request is not asked again as a waiting one.
    session = agent.session(str(workspace), circuit_breaker_threshold=1)
    provider.script({"status": 400, "body": '{"error": {"message": "bad request"}}'})
    with pytest.raises(RuntimeError) as err:
        session.send("hi")
    # The prefix, then the core's text as it is.
    assert str(err.value).startswith("Agent execution failed: LLM call failed: "), str(err.value)
    assert "400 Bad Request" in str(err.value)
    assert "sk-test-secret" not in str(err.value)
    assert session.history() == []
    assert len(provider.requests) == 1


def test_stream_sync_with_tool_calls(session, provider, workspace):
    provider.script(*read_then_answer(str(workspace / "notes.txt"), "Done reading."))
    events = list(session.stream("read it"))
    types = [e.event_type for e in events]
    assert types[0] == "start" and types[-1] == "end"
    assert "tool_start" in types and "tool_end" in types
    tool_end = next(e for e in events if e.event_type == "tool_end")
    assert tool_end.tool_name == "read" and "alpha" in tool_end.tool_output
    assert "".join(e.text for e in events if e.event_type == "text_delta") == "Done reading."
    assert events[-1].text == "Done reading."
    # A streamed run leaves the history alone.
    assert session.history() == []


def test_stream_async_for(session, provider):
    provider.script({"text": "streamed answer"})

    async def collect():
        return [e async for e in session.stream("go")]

    events = asyncio.run(collect())
    assert events[-1].event_type == "end"
    assert events[-1].text == "streamed answer"


def test_cancel_from_another_thread(session, provider):
    assert session.cancel() is False
    # The reply stalls: send blocks with the GIL released, so this thread can cancel it.
    provider.script({"text": "never finished", "delay_ms": 20000})
    thread, box = run_in_thread(lambda: session.send("long task"))
    wait_script_taken(provider)
    wait_for(lambda: session.cancel())
    thread.join(timeout=30)
    assert not thread.is_alive()
    assert isinstance(box.get("error"), RuntimeError), box
    assert str(box["error"]).startswith("Agent execution failed: ")
    assert session.history() == []


def test_two_sends_at_once_both_land_in_order(session, provider):
    # A double click in a chat front end: the second send waits for the
    # first (with the GIL released) and runs on the history it left, while
    # a stream, which changes no history, runs without waiting.
    provider.script({"text": "first answer", "delay_ms": 300})
    first, first_box = run_in_thread(lambda: session.send("first"))
    wait_for(lambda: len(provider.requests) == 1)
    second, second_box = run_in_thread(lambda: session.send("second"))
    streamed = [e for e in session.stream("aside") if e.event_type == "end"]
    assert streamed[0].text == "fake reply to: aside"
    for thread in (first, second):
        thread.join(timeout=30)
        assert not thread.is_alive()
    assert first_box["result"].text == "first answer", first_box
    assert second_box["result"].text == "fake reply to: second", second_box
    texts = [m["content"] if isinstance(m["content"], str) else m["content"][0]["text"] for m in session.history()]
    assert texts == ["first", "first answer", "second", "fake reply to: second"]
    asked = [r["body"]["messages"] for r in provider.requests if "second" in json.dumps(r["body"]["messages"][-1])]
    assert len(asked) == 1 and "first answer" in json.dumps(asked[0])


def test_cancel_mid_stream(session, provider):
    provider.script({"text": "a long streamed reply that stalls", "stall_after": 2})
    stream = session.stream("go")
    first = next(stream)
    assert first.event_type == "start"
    wait_script_taken(provider)
    wait_for(lambda: session.cancel())
    thread, box = run_in_thread(lambda: list(stream))  # ends once the cancelled run is over
    thread.join(timeout=30)
    assert not thread.is_alive()
    assert all(e.event_type != "end" for e in box["result"])


def test_btw_leaves_history_alone(session, provider):
    provider.script({"text": "first answer"}, {"text": "side answer"})
    session.send("main question")
    before = session.history()
    result = session.btw("  what was that?  ")
    assert result.answer == "side answer"
    assert result.question == "what was that?"
    assert result.total_tokens == 15
    assert session.history() == before
    with pytest.raises(RuntimeError, match="^btw query failed: Session error: btw: question cannot be empty$"):
        session.btw("   ")


def test_direct_tools(session, workspace):
    r = session.tool("read", {"file_path": str(workspace / "notes.txt")})
    assert (r.name, r.exit_code) == ("read", 0) and "beta" in r.output
    unknown = session.tool("nope", {})
    assert (unknown.exit_code, unknown.output) == (1, "Unknown tool: nope")
    assert "alpha" in session.read_file(str(workspace / "notes.txt"))
    # A command that ran and failed gives its output, not an exception.
    assert session.bash("echo hello; exit 3") == "hello\n"
    assert session.glob("**/*.py") == ["src/main.py"]
    assert session.glob("*.none") == []
    assert "main.py" in session.grep("beta")


def test_direct_tools_stay_inside_the_workspace(agent, tmp_path):
    ws, outside = tmp_path / "ws", tmp_path / "outside"
    ws.mkdir()
    outside.mkdir()
    (outside / "secret.txt").write_text("hidden\n")
    (ws / "out").symlink_to(outside)
    session = agent.session(str(ws), permissive=True)
    for name, args in [
        ("grep", {"pattern": "hidden", "path": str(outside)}),
        ("grep", {"pattern": "hidden", "path": "out"}),
        ("glob", {"pattern": "*/secret.txt", "path": ".."}),
        ("ls", {"path": ".."}),
    ]:
        with pytest.raises(RuntimeError, match="Workspace boundary violation") as err:
            session.tool(name, args)
        assert "hidden" not in str(err.value)
    with pytest.raises(RuntimeError, match="Workspace boundary violation"):
        session.read_file(str(ws / "out" / "secret.txt"))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.tool("read", [1]), TypeError, "argument 'args'"),
        (lambda s: s.tool("read", {"x": float("nan")}), ValueError, "Invalid JSON args: "),
        (lambda s: s.tool("read", {"x": object()}), TypeError, "Object of type object is not JSON serializable"),
        (lambda s: s.read_file(5), TypeError, "argument 'path'"),
        # The executor refuses a path outside the workspace: its text alone.
        (lambda s: s.read_file("/etc/passwd"), RuntimeError, ""),
    ],
    ids=["args not a dict", "NaN argument", "unserialisable argument", "path not a str", "outside workspace"],
)
def test_direct_tool_errors(session, call, error, message):
    with pytest.raises(error) as err:
        call(session)
    assert str(err.value).startswith(message), str(err.value)
    if error is RuntimeError:
        assert not str(err.value).startswith(("Tool execution failed", "Agent execution failed"))


# The system would see each text only up to the NUL: "echo a" alone, the
# file "x", the workspace itself.
@pytest.mark.parametrize(
    "call, name",
    [
        (lambda a, s, ws: s.bash("echo a\0; echo b"), "command"),
        (lambda a, s, ws: s.read_file("x\0y"), "path"),
        (lambda a, s, ws: a.session(str(ws) + "\0/other"), "workspace"),
        (lambda a, s, ws: a.resume_session("team\0bob", qavo_code.SessionOptions()), "session_id"),
        (lambda a, s, ws: qavo_code.Agent.create(str(ws / "agent.hcl\0.hcl")), "config_source"),
        # "a\0b" and "a\0c" would be one server, and a URL would end at the NUL.
        (lambda a, s, ws: s.add_mcp_server("a\0b", command="true"), "name"),
        (lambda a, s, ws: s.add_mcp_server("m", command="tr\0ue"), "command"),
        (lambda a, s, ws: s.add_mcp_server("m", command="true", args=["-x", "a\0b"]), "args"),
        (lambda a, s, ws: s.add_mcp_server("m", command="true", env={"K": "v\0w"}), "env"),
        (lambda a, s, ws: s.add_mcp_server("m", command="true", env={"K\0L": "v"}), "env"),
        (lambda a, s, ws: s.add_mcp_server("m", "http", url="http://127.0.0.1:1/\0x"), "url"),
        (lambda a, s, ws: s.add_mcp_server("m", "streamable-http", url="http://127.0.0.1:1/",
                                           headers={"Authorization": "Bearer a\0b"}), "headers"),
        (lambda a, s, ws: s.schedule_task("check\0 this", 60), "prompt"),
        (lambda a, s, ws: s.register_command("de\0ploy", "d", lambda args: "x"), "name"),
        (lambda a, s, ws: s.register_hook("h\0ook", "pre_tool_use"), "hook_id"),
    ],
    ids=["bash", "read_file", "workspace", "resume", "config", "mcp-name", "mcp-command", "mcp-args", "mcp-env",
         "mcp-env-name", "mcp-url", "mcp-header", "schedule-prompt", "command-name", "hook-id"],
)
def test_texts_with_a_nul_are_refused(agent, session, workspace, call, name):
    (workspace / "x").write_text("not this one")
    with pytest.raises(ValueError, match=f"^argument '{name}': embedded null character$"):
        call(agent, session, workspace)
    assert session.mcp_status() == {} and session.list_scheduled_tasks() == [] and session.hook_count() == 0
    assert not [c for c in session.list_commands() if "\0" in c["name"]]


def test_history_round_trip(agent, session, provider, workspace):
    provider.script({"text": "first"})
    session.send("question one")
    history = session.history()
    assert [m["role"] for m in history] == ["user", "assistant"]
    assert history[0]["content"] == [{"type": "text", "text": "question one"}]
    # What history() gives is what send accepts: the model sees it as given,
    # and a run on a given history leaves the session's own alone.
    other = agent.session(str(workspace))
    provider.script({"text": "second"})
    assert other.send("question two", history=history).text == "second"
    sent = provider.requests[-1]["body"]["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user"]
    assert sent[0]["content"][0]["text"] == "question one" and sent[1]["content"][0]["text"] == "first"
    assert other.history() == []
    # Any role text is taken as given; an empty list is an empty history.
    provider.script({"text": "ok"}, {"text": "ok"})
    other.send("x", history=[{"role": "system-ish", "content": [{"type": "text", "text": "y"}]}])
    assert provider.requests[-1]["body"]["messages"][0]["role"] == "system-ish"
    other.send("alone", history=[])
    assert len(provider.requests[-1]["body"]["messages"]) == 1


@pytest.mark.parametrize(
    "history, error, message",
    [
        ((), TypeError, "argument 'history'"),
        ([{"role": "user"}], TypeError, "Invalid history format: missing field `content`"),
        ([{"role": "user", "content": [{"type": "text", "text": float("nan")}]}], TypeError,
         "Invalid history format: "),
        ([{"role": "user", "content": "plain"}], TypeError, "Invalid history format: "),
        ([object()], TypeError, "Object of type object is not JSON serializable"),
    ],
    ids=["tuple", "no content", "NaN", "content not a list", "unserialisable"],
)
def test_history_errors(session, history, error, message):
    with pytest.raises(error) as err:
        session.send("x", history=history)
    assert str(err.value).startswith(message), str(err.value)


def test_attachments(session, provider):
    png = b"\x89PNG\r\n\x1a\nfake"
    provider.script({"text": "an image"}, {"text": "streamed image"})
    result = session.send_with_attachments("what is this?", [{"data": png, "media_type": "image/png"}])
    assert result.text == "an image"
    content = provider.requests[-1]["body"]["messages"][-1]["content"]
    assert content[0]["type"] == "image"
    assert content[0]["source"]["data"] == base64.b64encode(png).decode()
    assert content[-1] == {"type": "text", "text": "what is this?"}
    # A list of ints is bytes too; the stream form gives events.
    events = list(session.stream_with_attachments("and this?", [{"data": list(png), "media_type": "image/png"}]))
    assert events[-1].text == "streamed image"


@pytest.mark.parametrize(
    "attachments, error, message",
    [
        ([{"media_type": "image/png"}], ValueError, "Attachment missing 'data' field"),
        ([{"data": b"x"}], ValueError, "Attachment missing 'media_type' field"),
        ([{"data": "text", "media_type": "image/png"}], TypeError, "Can't extract `str` to `Vec`"),
        ([{"data": [256], "media_type": "image/png"}], OverflowError, ""),
        ([{"data": b"x", "media_type": 5}], TypeError, ""),
        (["not a dict"], TypeError, "argument 'attachments'"),
        ("not a list", TypeError, "argument 'attachments'"),
    ],
    ids=["no data", "no media type", "str data", "byte out of range", "media type not str", "item not a dict",
         "str attachments"],
)
def test_attachment_errors(session, attachments, error, message):
    for method in (session.send_with_attachments, session.stream_with_attachments):
        with pytest.raises(error) as err:
            method("x", attachments)
        assert str(err.value).startswith(message), str(err.value)


def test_properties_save_and_repr(session, workspace):
    assert session.workspace == str(workspace.resolve())
    assert repr(session) == f"Session(id='{session.session_id}', workspace='{session.workspace}')"
    assert session.init_warning is None
    assert session.save() is None  # no store: nothing written
    with pytest.raises(AttributeError):
        del session.session_id


def test_32_threads_drive_their_own_sessions_at_once(agent, provider, tmp_path):
    # Each reply waits a while at the provider; if the calls ran one after
    # another, the last one would start only after the first had ended.
    n = 32
    provider.script(*[{"delay_ms": 1500} for _ in range(n)])
    sessions = [agent.session(str(tmp_path)) for _ in range(n)]
    barrier = threading.Barrier(n)
    spans: list = [None] * n
    replies: list = [None] * n

    def drive(i: int) -> None:
        barrier.wait(timeout=30)
        start = time.monotonic()
        replies[i] = sessions[i].send(f"prompt {i}").text
        spans[i] = (start, time.monotonic())

    threads = [threading.Thread(target=drive, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert replies == [f"fake reply to: prompt {i}" for i in range(n)]
    assert max(s for s, _ in spans) < min(e for _, e in spans), "the sends did not overlap"


def test_threads_open_send_and_drop_their_own_sessions(agent, provider, tmp_path):
    # Off the main thread a session opens on the calling thread itself and a
    # dropped one is taken down without the GIL: the same sessions, replies
    # and errors as on the main thread.
    n = 8
    failures: list = []
    replies: list = [None] * n
    errors: list = [None] * n
    barrier = threading.Barrier(n)

    def drive(i: int) -> None:
        try:
            barrier.wait(timeout=30)
            for k in range(3):
                replies[i] = agent.session(str(tmp_path), permissive=True).send(f"prompt {i}.{k}").text
            try:
                agent.session(str(tmp_path), model="nope/none")
            except RuntimeError as e:
                errors[i] = str(e)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=drive, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not failures
    assert replies == [f"fake reply to: prompt {i}.2" for i in range(n)]
    assert errors == ["provider 'nope' or model 'none' not found in config"] * n
