"""The orchestration classes: subagents spawned, watched and steered from
Python, in the placeholder run (no agent) and as child sessions of an agent
on the loopback fake provider."""

from __future__ import annotations

import asyncio
import concurrent.futures
import gc
import json
import threading
import time
import warnings

import pytest

import qavo_code
from agent_support import agent, provider, wait_for, wait_script_taken  # noqa: F401 - fixtures
from class_facts import assert_matches_golden

CLASSES = ["Orchestrator", "SubAgentConfig", "AgentSlot", "SubAgentHandle", "SubAgentEventStream",
           "SubAgentInfo", "SubAgentActivity"]
BOUND = 30.0


def placeholder_result(n: int, agent_type: str = "general") -> str:
    return f"Placeholder result for SubAgent subagent-{n} ({agent_type})"


def spawn(orch, agent_type="general", **kwargs):
    return orch.spawn_subagent(qavo_code.SubAgentConfig(agent_type, "do it", **kwargs))


def until_done(stream):
    events = []
    for event in stream:
        events.append(event)
    return events


# --- the classes themselves ------------------------------------------------------------------


def recv_class():
    """The callable that SubAgentEventStream.__anext__ hands to the loop's default executor."""
    captured = []

    class Capture(concurrent.futures.ThreadPoolExecutor):
        def submit(self, fn, *args, **kwargs):
            captured.append(fn)
            return super().submit(fn, *args, **kwargs)

    orch = qavo_code.Orchestrator.create()
    handle = spawn(orch)
    stream = handle.events()

    async def take_one():
        asyncio.get_running_loop().set_default_executor(Capture(max_workers=1))
        return await stream.__anext__()

    asyncio.run(take_one())
    handle.cancel()
    return type(captured[0])


@pytest.mark.parametrize("name", CLASSES + ["SubAgentRecv"])
def test_class_documentation_matches_golden(name):
    if name == "SubAgentRecv":
        cls = recv_class()
        assert not hasattr(qavo_code, name)
    else:
        cls = getattr(qavo_code, name)
    assert cls.__name__ == name
    assert_matches_golden(cls)


def test_the_classes_stand_at_their_places_in_the_module():
    names = [n for n, v in vars(qavo_code).items() if isinstance(v, type)]
    assert names[-7:] == CLASSES


@pytest.mark.parametrize("name", ["Orchestrator", "SubAgentHandle", "SubAgentEventStream", "SubAgentInfo",
                                  "SubAgentActivity"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(qavo_code, name)()


def test_texts_given_to_users():
    assert qavo_code.AgentSlot.__doc__.endswith(
        "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
        "When `role` is None the slot describes a standalone subagent.\n"
        'Valid role values: "lead", "worker", "reviewer".')
    assert qavo_code.Orchestrator.spawn.__doc__.splitlines()[-1] == "`run_team` for team-based workflows."
    assert qavo_code.Orchestrator.create.__text_signature__ == "(agent=None)"
    assert repr(qavo_code.Orchestrator.create()) == "Orchestrator(...)"
    assert repr(qavo_code.Orchestrator.create(None)) == "Orchestrator(...)"
    with pytest.raises(TypeError, match="argument 'agent'"):
        qavo_code.Orchestrator.create("agent")


# --- SubAgentConfig and AgentSlot --------------------------------------------------------------


def test_config_defaults_and_repr():
    c = qavo_code.SubAgentConfig("general", "p")
    assert (c.agent_type, c.prompt, c.description, c.permissive, c.workspace) == ("general", "p", "", False, ".")
    assert (c.permissive_deny, c.agent_dirs, c.skill_dirs) == ([], [], [])
    assert (c.max_steps, c.timeout_ms, c.parent_id, c.lane_config) == (None, None, None, None)
    assert repr(c) == 'SubAgentConfig(agent_type="general", permissive=false, max_steps=None)'
    c.max_steps = 5
    c.agent_type = 'a"b'
    assert repr(c) == 'SubAgentConfig(agent_type="a\\"b", permissive=false, max_steps=Some(5))'
    full = qavo_code.SubAgentConfig("g", "p", "desc", True, ("bash",), 3, 40, "parent", "/w", ["a", "b"], ["s"],
                                    qavo_code.SessionQueueConfig())
    assert (full.description, full.permissive, full.permissive_deny, full.max_steps, full.timeout_ms) == (
        "desc", True, ["bash"], 3, 40)
    assert (full.parent_id, full.workspace, full.agent_dirs, full.skill_dirs) == ("parent", "/w", ["a", "b"], ["s"])
    assert type(full.lane_config) is qavo_code.SessionQueueConfig
    assert qavo_code.SubAgentConfig("g", "p", workspace=None).workspace == "."


@pytest.mark.parametrize(
    "prop, value, error",
    [
        ("workspace", None, TypeError),
        ("description", None, TypeError),
        ("agent_dirs", "one", TypeError),
        ("permissive", None, TypeError),
        ("permissive", 1, TypeError),
        ("max_steps", -1, OverflowError),
        ("timeout_ms", "5", TypeError),
        ("lane_config", "queue", TypeError),
    ],
)
def test_config_setters_refuse_wrong_values(prop, value, error):
    c = qavo_code.SubAgentConfig("g", "p")
    before = getattr(c, prop)
    with pytest.raises(error, match="argument 'value'"):
        setattr(c, prop, value)
    assert getattr(c, prop) == before


def test_config_setters_and_copies():
    c = qavo_code.SubAgentConfig("g", "p", max_steps=2)
    c.max_steps = None
    c.agent_dirs = ("x", "y")
    c.parent_id = "p1"
    assert (c.max_steps, c.agent_dirs, c.parent_id) == (None, ["x", "y"], "p1")
    lane = qavo_code.SessionQueueConfig()
    c.lane_config = lane
    got = c.lane_config
    got.set_query_concurrency(9)
    assert c.lane_config is not got
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.prompt
    with pytest.raises(TypeError, match="argument 'permissive'"):
        qavo_code.SubAgentConfig("g", "p", permissive=None)
    with pytest.raises(TypeError, match="argument 'skill_dirs'"):
        qavo_code.SubAgentConfig("g", "p", skill_dirs="one")
    with pytest.raises(TypeError):
        qavo_code.SubAgentConfig("g")


@pytest.mark.parametrize(
    "role, shown",
    [(None, "None"), ("lead", 'Some("lead")'), ("worker", 'Some("worker")'), ("reviewer", 'Some("reviewer")')],
)
def test_slot_repr(role, shown):
    slot = qavo_code.AgentSlot("general", "p", role, max_steps=4)
    assert repr(slot) == f'AgentSlot(agent_type="general", role={shown}, permissive=false, max_steps=Some(4))'
    with pytest.raises(AttributeError):
        _ = slot.agent_type


@pytest.mark.parametrize("role", ["Lead", "boss", ""])
def test_slot_refuses_an_unknown_role(role):
    with pytest.raises(ValueError, match=f"^Invalid role '{role}'. Expected: lead, worker, reviewer$"):
        qavo_code.AgentSlot("general", "p", role=role)


# --- the placeholder run -----------------------------------------------------------------------


def test_a_new_orchestrator_is_empty():
    orch = qavo_code.Orchestrator.create()
    assert orch.active_count() == 0
    assert orch.list_subagents() == [] and orch.get_all_states() == [] and orch.get_active_activities() == []
    assert orch.get_subagent_info("subagent-1") is None
    assert orch.wait_all() is None
    assert orch.pending_external_tasks_for("subagent-1") == []
    assert orch.complete_external_task("subagent-1", "t", True) is False
    for method, prefix in [("pause_subagent", "Pause"), ("resume_subagent", "Resume"), ("cancel_subagent", "Cancel")]:
        with pytest.raises(RuntimeError, match=f"^{prefix} failed: SubAgent 'nope' not found$"):
            getattr(orch, method)("nope")


def test_placeholder_events_in_order():
    orch = qavo_code.Orchestrator.create()
    handle = orch.spawn(qavo_code.AgentSlot("explore", "p", role="reviewer"))
    assert handle.id == "subagent-1" and repr(handle) == "SubAgentHandle(...)"
    events = until_done(handle.events())
    # The stream began after the spawn: it may miss the first step's start.
    types = [e["event_type"] for e in events if e["event_type"] != "sub_agent_state_changed"]
    assert types[-1] == "sub_agent_completed"
    steps = types[types.index("tool_execution_started"):-1]
    assert steps == ["tool_execution_started", "sub_agent_progress"] * (len(steps) // 2)
    progress = [e for e in events if e["event_type"] == "sub_agent_progress"]
    assert progress[-1]["message"] == "Step 5/5 completed" and progress[-1]["total_steps"] == 5
    assert all(list(e) == sorted(e) and e["id"] == "subagent-1" for e in events)
    last_change, done = events[-2], events[-1]
    assert last_change["old_state"] == "Running"
    assert last_change["new_state"] == {"Completed": {"output": placeholder_result(1, "explore"), "success": True}}
    assert done["success"] is True and done["output"] == placeholder_result(1, "explore")
    assert "token_usage" not in done
    assert handle.wait() == placeholder_result(1, "explore")
    assert handle.state() == f'Completed {{ success: true, output: "{placeholder_result(1, "explore")}" }}'
    [info] = orch.list_subagents()
    assert (info.id, info.agent_type, info.description, info.parent_id) == ("subagent-1", "explore", "", None)
    assert info.state.startswith("Completed {") and info.created_at <= info.updated_at
    assert repr(info) == f"SubAgentInfo(id=subagent-1, type=explore, state={info.state})"
    assert info.current_activity.activity_type == "idle" and info.current_activity.data is None
    assert orch.get_active_activities() == []
    with pytest.raises(RuntimeError, match="^Pause failed: Failed to send control signal: channel closed$"):
        handle.pause()


def test_a_handle_outlives_its_orchestrator():
    handle = spawn(qavo_code.Orchestrator.create())
    assert handle.wait() == placeholder_result(1)


def test_async_for_and_an_early_stop():
    orch = qavo_code.Orchestrator.create()
    handle = spawn(orch)
    stream = handle.events()

    async def first_two():
        got = []
        async for event in stream:
            got.append(event)
            if len(got) == 2:
                break
        return got

    two = asyncio.run(first_two())
    assert len(two) == 2 and all(e["id"] == handle.id for e in two)
    # The stream stopped early is still usable, and a later one sees the end.
    assert stream.recv(timeout_ms=int(BOUND * 1000))["id"] == handle.id

    async def rest():
        return [e async for e in handle.events()]

    assert asyncio.run(rest())[-1]["event_type"] == "sub_agent_completed"
    assert stream.recv(0) is not None  # events kept for it meanwhile
    # A stream made after the end has nothing, and its iteration ends at once.
    late = handle.events()
    assert late.recv(0) is None
    got = []
    t = threading.Thread(target=lambda: got.append(list(late)), daemon=True)
    t.start()
    t.join(BOUND)
    assert got == [[]]


def test_pause_resume_and_cancel():
    orch = qavo_code.Orchestrator.create()
    a, b = spawn(orch), spawn(orch)
    a.pause()
    orch.pause_subagent(b.id)
    wait_for(lambda: a.state() == "Paused" and b.state() == "Paused", BOUND)
    wait_for(lambda: dict(orch.get_active_activities())[a.id].activity_type == "waiting_for_control", BOUND)
    activity = dict(orch.get_active_activities())[a.id]
    assert json.loads(activity.data) == {"reason": "Paused by orchestrator"}
    assert repr(activity) == "SubAgentActivity(type=waiting_for_control)"
    assert sorted(orch.get_all_states()) == [(a.id, "Paused"), (b.id, "Paused")]

    # wait_all does not wait for paused subagents forever: it names them.
    with pytest.warns(RuntimeWarning, match="subagent-1, subagent-2"):
        assert orch.wait_all() is None

    # A wait on a paused subagent goes on until another thread resumes it
    # through the same handle.
    result = {}
    waiter = threading.Thread(target=lambda: result.setdefault("a", a.wait()))
    waiter.start()
    a.resume()
    waiter.join(BOUND)
    assert result == {"a": placeholder_result(1)}

    orch.cancel_subagent(b.id)
    with pytest.raises(RuntimeError, match="^Wait failed: SubAgent was cancelled$"):
        b.wait()
    assert dict(orch.get_all_states())[b.id] == "Cancelled"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert orch.wait_all() is None
    with pytest.raises(RuntimeError, match="^Cancel failed: Failed to send control signal: channel closed$"):
        b.cancel()


def test_complete_external_task_results():
    orch = qavo_code.Orchestrator.create()
    assert orch.complete_external_task("subagent-1", "t", True, {"a": [1, 2]}) is False
    assert orch.complete_external_task("subagent-1", "t", False, '{"a": 1}', "why") is False
    assert orch.complete_external_task("subagent-1", "t", True, "not json") is False
    with pytest.raises(TypeError, match="argument 'success'"):
        orch.complete_external_task("subagent-1", "t", 1)
    with pytest.raises(TypeError, match="not JSON serializable"):
        orch.complete_external_task("subagent-1", "t", True, {"a": object()})


def test_eight_threads_drive_their_own_orchestrators():
    results, errors = {}, []

    def drive(n):
        try:
            orch = qavo_code.Orchestrator.create()
            handles = [spawn(orch, f"type-{n}") for _ in range(2)]
            orch.wait_all()
            results[n] = [h.wait() for h in handles]
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=drive, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND)
    assert errors == []
    assert results == {n: [placeholder_result(1, f"type-{n}"), placeholder_result(2, f"type-{n}")] for n in range(8)}


# --- with an agent -----------------------------------------------------------------------------


def test_an_agent_backed_subagent_calls_a_tool(agent, provider, tmp_path):
    (tmp_path / "notes.txt").write_text("alpha\n")
    provider.script({"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": "notes.txt"}}]},
                    {"text": "The file says alpha."})
    orch = qavo_code.Orchestrator.create(agent)
    handle = spawn(orch, permissive=True, workspace=str(tmp_path))
    events = until_done(handle.events())
    assert all(e["id"] == handle.id for e in events)
    by_type = {}
    for e in events:
        by_type.setdefault(e["event_type"], e)
    assert by_type["tool_execution_started"]["tool_id"] == "t1"
    completed = by_type["tool_execution_completed"]
    assert (completed["tool_name"], completed["exit_code"]) == ("read", 0)
    assert "alpha" in completed["result"]
    assert by_type["sub_agent_progress"]["message"] == "Completed tool call 1"
    assert events[-1]["success"] is True and events[-1]["output"] == "The file says alpha."
    assert handle.wait() == "The file says alpha."
    assert orch.pending_external_tasks_for(handle.id) == []


@pytest.mark.parametrize(("result", "delivered"), [
    ('{"output": "alpha, said the host"}', "alpha, said the host"),  # JSON text gives the value it writes
    ({"output": "alpha from a dict"}, "alpha from a dict"),
    # Any other text is the value itself, which the tool then refuses, as it
    # would any result without its output.
    ("plain words", "Queue result missing 'output' field for tool 'read'"),
], ids=["json-text", "dict", "plain-text"])
def test_an_external_task_of_a_subagent_is_listed_and_completed(agent, provider, tmp_path, result, delivered):
    (tmp_path / "notes.txt").write_text("alpha\n")
    provider.script({"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": "notes.txt"}}]},
                    {"text": "done"})
    lanes = qavo_code.SessionQueueConfig()
    lanes.set_lane_handler("query", "external", 20000)
    orch = qavo_code.Orchestrator.create(agent)
    handle = spawn(orch, permissive=True, workspace=str(tmp_path), lane_config=lanes)
    wait_for(lambda: orch.pending_external_tasks_for(handle.id) != [], BOUND)
    (task,) = orch.pending_external_tasks_for(handle.id)
    assert list(task) == ["task_id", "command_type", "payload", "lane"]
    assert task["lane"] == "Query"
    assert (task["command_type"], json.loads(task["payload"])) == ("read", {"file_path": "notes.txt"})
    assert orch.complete_external_task(handle.id, task["task_id"], True, result) is True
    assert orch.complete_external_task(handle.id, task["task_id"], True, result) is False
    assert handle.wait() == "done"
    # What the host handed back is the tool's output the model reads next.
    tool_message = provider.requests[-1]["body"]["messages"][-1]
    assert delivered in str(tool_message)


def held_for(condition, seconds: float = 1.0) -> bool:
    """Whether condition() holds at every look for `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not condition():
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("then", ["resume", "cancel"])
def test_a_pause_holds_the_child_before_its_next_tool_and_model_call(agent, provider, tmp_path, then):
    # The first reply, a write, comes while the subagent is paused.
    provider.script({"tool_calls": [{"id": "t1", "name": "write",
                                     "input": {"file_path": "a.txt", "content": "one"}}], "delay_ms": 300},
                    {"text": "done"})
    orch = qavo_code.Orchestrator.create(agent)
    handle = spawn(orch, permissive=True, workspace=str(tmp_path))
    wait_for(lambda: len(provider.requests) == 1, BOUND)
    handle.pause()
    wait_for(lambda: handle.state() == "Paused", BOUND)
    # Held: neither the write nor the next model call while paused.
    assert held_for(lambda: not (tmp_path / "a.txt").exists() and len(provider.requests) == 1)
    if then == "resume":
        handle.resume()
        assert handle.wait() == "done"
        assert (tmp_path / "a.txt").read_text() == "one"
    else:
        handle.cancel()
        with pytest.raises(RuntimeError, match="^Wait failed: SubAgent was cancelled$"):
            handle.wait()
        assert not (tmp_path / "a.txt").exists()
        provider.clear()  # the reply the cancelled child never asked for


def test_cancel_ends_the_childs_model_call(agent, provider, tmp_path):
    # The reply's head comes, then nothing: only a cancelled child run closes it.
    provider.script({"text": "never sent", "stall_after": 0})
    before = provider.hangs_ended
    orch = qavo_code.Orchestrator.create(agent)
    handle = spawn(orch, workspace=str(tmp_path))
    wait_script_taken(provider)
    handle.cancel()
    wait_for(lambda: provider.hangs_ended > before, BOUND)
    with pytest.raises(RuntimeError, match="^Wait failed: SubAgent was cancelled$"):
        handle.wait()


def test_a_subagent_left_by_its_orchestrator_and_handle_runs_to_its_end(agent, provider, tmp_path):
    # The write comes after the drop: the first reply is held back a while.
    provider.script({"tool_calls": [{"id": "t1", "name": "write",
                                     "input": {"file_path": "out.txt", "content": "kept"}}], "delay_ms": 300},
                    {"text": "done"})
    orch = qavo_code.Orchestrator.create(agent)
    spawn(orch, permissive=True, workspace=str(tmp_path))
    del orch
    gc.collect()
    wait_for(lambda: (tmp_path / "out.txt").exists(), BOUND)
    assert (tmp_path / "out.txt").read_text() == "kept"
    wait_script_taken(provider)


def test_streams_left_behind_by_the_broadcast_end_with_their_completion(agent, provider, tmp_path):
    # Four subagents of 300 deltas each pass every stream's 1,000 held events
    # before any stream is read.
    texts = [chr(ord("a") + i) * 2400 for i in range(4)]
    provider.script(*({"text": t} for t in texts))
    orch = qavo_code.Orchestrator.create(agent)
    handles = [spawn(orch, workspace=str(tmp_path)) for _ in texts]
    streams = [h.events() for h in handles]
    outputs = sorted(h.wait() for h in handles)
    assert outputs == texts
    for handle, stream in zip(handles, streams, strict=True):
        events = until_done(stream)
        assert events and all(e["id"] == handle.id for e in events)
        last = events[-1]
        assert last["event_type"] == "sub_agent_completed" and last["success"] is True
        assert [e["event_type"] for e in events].count("sub_agent_completed") == 1


def test_wait_all_leaves_the_other_calls_free(agent, provider, tmp_path):
    # The child's model call hangs: the subagent runs until it is cancelled.
    provider.script({"text": "never finished", "delay_ms": 20000})
    orch = qavo_code.Orchestrator.create(agent)
    handle = spawn(orch, workspace=str(tmp_path))
    wait_script_taken(provider)
    done = threading.Event()

    def waiting():
        orch.wait_all()
        done.set()

    t = threading.Thread(target=waiting)
    t.start()
    # Both served while wait_all polls in the other thread.
    assert [i.id for i in orch.list_subagents()] == [handle.id]
    assert not done.is_set()
    orch.cancel_subagent(handle.id)
    t.join(BOUND)
    assert done.is_set()
    with pytest.raises(RuntimeError, match="^Wait failed: SubAgent was cancelled$"):
        handle.wait()


def test_run_team_from_slots(agent, provider, tmp_path):
    # The lead gets the scripted list; the worker and the reviewer get the
    # provider's echo, whose review prompt holds APPROVED.
    provider.script({"text": '{"tasks": ["write alpha"]}'})
    slots = [qavo_code.AgentSlot("general", "unused", "lead"), qavo_code.AgentSlot("general", "unused"),
             qavo_code.AgentSlot("general", "unused", "reviewer")]
    orch = qavo_code.Orchestrator.create(agent)
    result = orch.run_team("build it", str(tmp_path), slots=tuple(slots))
    assert isinstance(result, qavo_code.TeamRunResult)
    [done] = result.done_tasks
    assert (done.description, done.assigned_to, done.status) == ("write alpha", "worker-1", "done")
    assert result.rejected_tasks == [] and result.rounds == 0
    assert orch.list_subagents() == []  # members are no subagents

    with pytest.raises(RuntimeError, match=r"^Team run failed: team has no Lead member$"):
        orch.run_team("goal", str(tmp_path), [])
    with pytest.raises(RuntimeError, match=r"^Team run failed: agent 'ghost' not found in registry$"):
        orch.run_team("goal", str(tmp_path), [qavo_code.AgentSlot("ghost", "p", "lead")])
    with pytest.raises(RuntimeError,
                       match=r"^Team run failed: run_team requires a real Agent \(use from_agent\(\)\)$"):
        qavo_code.Orchestrator.create().run_team("goal", str(tmp_path), slots)
    for bad in ("lead", [qavo_code.SubAgentConfig("general", "p")]):
        with pytest.raises(TypeError, match="slots"):
            orch.run_team("goal", str(tmp_path), bad)


def test_a_cancelled_async_step_loses_no_event():
    # Steps cut short by wait_for while the receive waits: what that receive
    # then takes is handed to a later step.
    handle = spawn(qavo_code.Orchestrator.create())
    stream = handle.events()

    async def collect():
        got, steps = [], stream.__aiter__()
        for _ in range(3000):  # bounded: the run ends long before
            try:
                got.append(await asyncio.wait_for(steps.__anext__(), 0.02))
            except asyncio.TimeoutError:
                continue
            except StopAsyncIteration:
                return got
        return got

    events = asyncio.run(collect())
    # Only what came before the subscription (the first step's start at most) is missed.
    assert [e["step"] for e in events if e["event_type"] == "sub_agent_progress"] == [1, 2, 3, 4, 5]
    tools = [e["tool_id"] for e in events if e["event_type"] == "tool_execution_started"]
    assert tools[-4:] == ["tool-2", "tool-3", "tool-4", "tool-5"]
    assert [e["event_type"] for e in events[-2:]] == ["sub_agent_state_changed", "sub_agent_completed"]
