"""Session slash commands answered by Python callables, the command listing,
prompts scheduled to recur and run after a send, and builtin_skills()."""

from __future__ import annotations

import time

import pytest

import qavo_code
from agent_support import agent, provider, wait_for  # noqa: F401 - fixtures

TWELVE = ["btw", "clear", "compact", "cost", "cron-cancel", "cron-list", "help", "history", "loop", "mcp",
          "model", "tools"]


@pytest.fixture
def session(agent, tmp_path):
    return agent.session(str(tmp_path))


@pytest.mark.parametrize(
    "handler, prompt, answer",
    [
        (lambda args, ctx: f"pong {args!r}", "/ping hello  ", "pong 'hello'"),
        (lambda args, ctx: f"pong {args!r}", "  /ping", "pong ''"),
        (lambda args, ctx: 42, "/ping", "Command error: TypeError: 'int' object cannot be converted to 'str'"),
        (lambda args, ctx: (_ for _ in ()).throw(ValueError("boom")), "/ping x", "Command error: ValueError: boom"),
        (lambda args: "one argument only", "/ping", None),
    ],
    ids=["args", "no-args", "not-a-str", "raises", "wrong-arity"],
)
def test_a_registered_command_is_answered_by_its_callable(session, handler, prompt, answer):
    session.register_command("ping", "Answers pong", handler)
    text = session.send(prompt).text
    if answer is None:
        assert text.startswith("Command error: TypeError: "), text
    else:
        assert text == answer
    assert session.history() == []  # a command runs no model turn


def test_the_handler_sees_the_context_and_streams_answer_too(session):
    seen = []

    def handler(args, ctx):
        seen.append(ctx)
        return "ok " + args

    session.register_command("ctx", "Shows the context", handler)
    assert session.send("/ctx a b").text == "ok a b"
    ctx = seen[0]
    assert list(ctx) == ["session_id", "workspace", "model", "history_len", "total_tokens", "total_cost",
                         "tool_names"]
    assert ctx["session_id"] == session.session_id and ctx["workspace"] == session.workspace
    assert ctx["model"] == "anthropic/fake-model" and ctx["history_len"] == 0
    assert ctx["total_tokens"] == 0 and ctx["total_cost"] == 0.0
    assert "read" in ctx["tool_names"]
    events = [(e.event_type, e.text) for e in session.stream("/ctx streamed")]
    assert events[0] == ("text_delta", "ok streamed")
    assert events[-1][0] == "end"


def test_a_handler_may_use_the_session_while_it_runs(session):
    # The registry is not held while a command runs, so this cannot deadlock.
    held = [session]  # emptied at the end: the registry holding it would keep the session alive
    session.register_command("count", "Counts commands", lambda args, ctx: str(len(held[0].list_commands())))
    assert session.send("/count").text == "13"
    held.clear()


def test_list_commands_holds_the_twelve_and_host_commands(session):
    listed = session.list_commands()
    assert [c["name"] for c in listed] == TWELVE
    assert {"name": "loop", "description": "Schedule a recurring prompt at a given interval",
            "usage": "/loop [interval] <prompt> [every <interval>]"} in listed
    session.register_command("help", "Host help", lambda args, ctx: "host help")
    session.register_command("deploy", "Deploys", lambda args, ctx: "deployed")
    listed = session.list_commands()
    assert [c["name"] for c in listed] == sorted(TWELVE + ["deploy"])
    assert {"name": "help", "description": "Host help", "usage": None} in listed
    assert session.send("/help").text == "host help"


def test_schedule_list_and_cancel(session):
    scheduled = time.monotonic()
    task_id = session.schedule_task("check the build", 300)
    assert len(task_id) == 8 and all(c in "0123456789abcdef" for c in task_id)
    [task] = session.list_scheduled_tasks()
    passed = time.monotonic() - scheduled
    assert list(task) == ["id", "prompt", "interval_secs", "recurring", "fire_count", "next_fire_in_secs"]
    assert task["id"] == task_id and task["prompt"] == "check the build" and task["interval_secs"] == 300
    assert task["recurring"] is True and task["fire_count"] == 0
    # The interval plus up to a tenth of it, less what has passed since.
    assert 300 - passed - 1 <= task["next_fire_in_secs"] <= 330
    assert "[" + task_id + "] every 5m" in session.send("/cron-list").text
    assert session.cancel_scheduled_task("nope") is False
    assert session.cancel_scheduled_task(task_id) is True
    assert session.list_scheduled_tasks() == []


def test_the_fifty_first_task_and_bad_intervals_are_refused(session):
    ids = [session.schedule_task(f"p{i}", 0 if i == 0 else 3600) for i in range(50)]
    with pytest.raises(RuntimeError) as err:
        session.schedule_task("one more", 60)
    assert str(err.value) == "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel"
    assert session.cancel_scheduled_task(ids[1])
    with pytest.raises(RuntimeError, match="^invalid interval"):
        session.schedule_task("forever", 2**64 - 1)
    with pytest.raises(OverflowError):
        session.schedule_task("negative", -1)
    with pytest.raises(TypeError):
        session.schedule_task("text", "60")


def test_a_scheduled_prompt_fires_and_runs_after_a_send(session, provider):
    provider.script({"text": "first"})
    assert session.send("first prompt").text == "first"  # starts the ticker
    task_id = session.schedule_task("scheduled check", 0)
    wait_for(lambda: session.list_scheduled_tasks()[0]["fire_count"] >= 1)
    provider.script({"text": "second"}, {"text": "scheduled answer"})
    assert session.send("second prompt").text == "second"
    session.cancel_scheduled_task(task_id)
    prompts = [str(r["body"]["messages"][-1]) for r in provider.requests]
    assert len(prompts) == 3
    assert "scheduled check" in prompts[2]
    # The fired prompt ran as a send of its own: it is in the history.
    assert any("scheduled check" in str(m) for m in session.history())


def test_builtin_skills_lists_the_nine():
    skills = qavo_code.builtin_skills()
    assert [s.name for s in skills] == ["agentic-search", "agentic-parse", "code-search", "code-review",
                                        "explain-code", "find-bugs", "builtin-tools", "delegate-task",
                                        "find-skills"]
    assert all(s.kind == "instruction" for s in skills)
    assert skills[2].description == "Search codebase for patterns, functions, or types"
