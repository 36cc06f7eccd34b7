"""Sessions opened with planning (and goal tracking) against the loopback fake
provider: the events of a streamed planned run in order, what a planned send
leaves in the history, a plan whose every step fails, and a cancel from
another thread."""

from __future__ import annotations

import json

import pytest

from agent_support import agent, provider, run_in_thread, wait_for, wait_script_taken  # noqa: F401 - fixtures

GOAL = {"text": json.dumps({"description": "Ship", "success_criteria": ["built"]})}
# A plan of two steps, the second after the first, fenced as models like to.
PLAN = {"text": "Here is the plan:\n```json\n" + json.dumps({
    "goal": "Ship", "complexity": "Simple",
    "steps": [{"id": "a", "description": "Build A"},
              {"id": "b", "description": "Build B", "dependencies": ["a"]}],
}) + "\n```"}
ACHIEVED = {"text": json.dumps({"achieved": True, "progress": 1.0})}


@pytest.fixture
def planned(agent, tmp_path, provider):
    return agent.session(str(tmp_path), planning=True, goal_tracking=True)


def test_streamed_planned_run_ends_once_after_every_step(planned, provider):
    provider.script(GOAL, PLAN, {"text": "A built"}, {"text": "B built"}, ACHIEVED)
    stream = planned.stream("ship it")
    events = list(stream)
    # planning_start, goal_extracted, planning_end, then per step step_start,
    # the step's own run, step_end and goal_progress, and goal_achieved
    # before the one end.
    types = [e.event_type for e in events if e.event_type not in ("turn_start", "text_delta", "turn_end")]
    step = ["step_start", "start", "step_end", "goal_progress"]
    assert types == ["planning_start", "goal_extracted", "planning_end"] + step + step + ["goal_achieved", "end"]
    payloads = {e.event_type: e.payload for e in events if e.payload is not None}
    assert payloads["goal_extracted"]["goal"]["description"] == "Ship"
    assert [s["id"] for s in payloads["planning_end"]["plan"]["steps"]] == ["a", "b"]
    assert payloads["step_end"] == {"step_id": "b", "status": "completed", "step_number": 2, "total_steps": 2}
    assert payloads["goal_progress"]["progress"] == 1.0
    assert [e.prompt for e in events if e.event_type == "start"] == ["Execute step 1: Build A\n",
                                                                     "Execute step 2: Build B\n"]
    assert events[-1].text == "B built"
    with pytest.raises(StopIteration, match="stream exhausted"):
        next(stream)
    assert len(provider.requests) == 5


def test_planned_send_keeps_the_prompt_and_answers_with_the_last_reply(planned, provider):
    provider.script(GOAL, PLAN, {"text": "A built"}, {"text": "B built"}, ACHIEVED)
    result = planned.send("ship it")
    assert result.text == "B built"
    assert result.total_tokens > 0
    history = planned.history()
    assert history[0] == {"role": "user", "content": [{"type": "text", "text": "ship it"}]}
    assert history[-1]["role"] == "assistant"
    assert history[-1]["content"][0]["text"] == "B built"
    # The achievement question saw that last reply.
    question = provider.requests[-1]["body"]["messages"][-1]["content"]
    assert "Current State: B built" in json.dumps(question)


# a, then b after a, then c after b: b fails and c can never run.
CHAIN = {"text": json.dumps({
    "goal": "Ship", "complexity": "Simple",
    "steps": [{"id": "a", "description": "Build A"},
              {"id": "b", "description": "Build B", "dependencies": ["a"]},
              {"id": "c", "description": "Build C", "dependencies": ["b"]}],
})}
BAD_REQUEST = {"status": 400, "body": '{"error": {"message": "bad request"}}'}


def test_planned_run_with_a_failed_and_a_blocked_step_says_so(agent, tmp_path, provider):
    session = agent.session(str(tmp_path), planning=True, circuit_breaker_threshold=1)
    provider.script(CHAIN, {"text": "A built"}, BAD_REQUEST)
    result = session.send("ship it")
    reply, note = result.text.split("\n\n")
    assert reply == "A built"
    assert note.startswith("Steps failed: b (") and "bad request" in note, note
    assert note.endswith("); blocked: c")
    assert len(provider.requests) == 3

    provider.script(CHAIN, {"text": "A built"}, BAD_REQUEST)
    events = list(session.stream("ship it"))
    ends = [(e.payload["step_id"], e.payload["status"]) for e in events if e.event_type == "step_end"]
    assert ends == [("a", "completed"), ("b", "failed")]
    assert events[-1].event_type == "end"
    assert events[-1].text == result.text


def test_planned_send_whose_every_step_fails_is_a_failure(agent, tmp_path, provider):
    session = agent.session(str(tmp_path), planning=True, circuit_breaker_threshold=1)
    provider.script(PLAN, {"status": 400, "body": '{"error": {"message": "bad request"}}'})
    with pytest.raises(RuntimeError, match="^Agent execution failed: Every plan step failed"):
        session.send("ship it")
    # The step after the failed one never ran, and nothing was kept.
    assert len(provider.requests) == 2
    assert session.history() == []


def test_cancel_stops_a_planned_send(agent, tmp_path, provider):
    session = agent.session(str(tmp_path), planning=True)
    provider.script(PLAN, {"text": "never finished", "delay_ms": 20000})
    thread, box = run_in_thread(lambda: session.send("ship it"))
    wait_script_taken(provider)
    wait_for(lambda: session.cancel())
    thread.join(timeout=30)
    assert not thread.is_alive()
    assert str(box.get("error")) == "Agent execution failed: Operation cancelled by user", box
    assert session.history() == []
