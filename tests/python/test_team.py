"""Teams from Python: TeamConfig, Team, TeamRunner, TeamRunResult, TeamTask and
TeamTaskBoard; a team run end to end on the loopback fake provider, board
calls during a run, member callbacks while a team runs."""

from __future__ import annotations

import pytest

from agent_support import agent, provider, run_in_thread, wait_for  # noqa: F401
from class_facts import assert_matches_golden
from qavo_code import Team, TeamConfig, TeamRunner, TeamRunResult, TeamTask, TeamTaskBoard

TEAM_CLASSES = [TeamConfig, TeamTask, TeamRunResult, TeamTaskBoard, Team, TeamRunner]
FAST = TeamConfig(poll_interval_ms=5)


@pytest.mark.parametrize("cls", TEAM_CLASSES, ids=lambda c: c.__name__)
def test_class_documentation_matches_golden(cls):
    assert_matches_golden(cls)


@pytest.mark.parametrize("cls", [TeamTask, TeamTaskBoard, TeamRunResult], ids=lambda c: c.__name__)
def test_records_without_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
        cls()


# --- TeamConfig ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, default, new",
    [("max_tasks", 50, 3), ("channel_buffer", 128, 64), ("max_rounds", 10, 1), ("poll_interval_ms", 200, 7)],
)
def test_config_properties(name, default, new):
    config = TeamConfig()
    assert getattr(config, name) == default
    setattr(config, name, new)
    assert getattr(config, name) == new
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(config, name)
    with pytest.raises(OverflowError):
        setattr(config, name, -1)
    with pytest.raises(TypeError):
        setattr(config, name, "5")


def test_config_repr_leaves_out_the_channel_buffer():
    config = TeamConfig()
    assert repr(config) == "TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200)"
    config.channel_buffer = 64
    assert repr(config) == "TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200)"
    assert repr(TeamConfig(1, 2, 3, 4)) == "TeamConfig(max_tasks=1, max_rounds=3, poll_interval_ms=4)"


# --- Team ---------------------------------------------------------------------------------------


def test_team_copies_its_config_and_checks_roles():
    config = TeamConfig(max_tasks=1)
    team = Team("t", config)
    config.max_tasks = 5
    board = team.task_board()
    assert board.post("a", "lead") == "task-1"
    assert board.post("b", "lead") is None  # the copied capacity of 1
    assert Team("u", None).task_board().post("a", "x") == "task-1"
    with pytest.raises(TypeError, match="config"):
        Team("t", {"max_tasks": 1})

    for role in ["lead", "worker", "reviewer"]:
        assert team.add_member(role, role) is None
    team.add_member("lead", "reviewer")  # replaced, not added
    assert team.member_count() == 3
    assert repr(team) == "Team(name='t', members=3)"
    for bad in ["Lead", " lead", "boss", ""]:
        with pytest.raises(ValueError) as err:
            team.add_member("x", bad)
        assert str(err.value) == f"Invalid role '{bad}'. Expected: lead, worker, reviewer"
    assert team.remove_member("worker") is True
    assert team.remove_member("worker") is False
    assert team.member_count() == 2


def test_a_runner_consumes_its_team_for_good():
    team = Team("t")
    team.add_member("lead", "lead")
    board = team.task_board()
    runner = TeamRunner(team)
    assert team.member_count() == 0
    assert team.remove_member("lead") is False
    assert repr(team) == "Team(consumed)"
    with pytest.raises(RuntimeError, match="^Team has been consumed by a TeamRunner$"):
        team.add_member("w", "worker")
    with pytest.raises(RuntimeError, match="^Team has been consumed by a TeamRunner$"):
        team.task_board()
    with pytest.raises(ValueError, match="Invalid role 'Lead'"):  # the role is checked first
        team.add_member("w", "Lead")
    with pytest.raises(RuntimeError, match="^Team has already been consumed by another TeamRunner$"):
        TeamRunner(team)
    # The board taken before stays the team's board.
    board.post("a", "host")
    assert [t.id for t in runner.task_board().by_status("open")] == ["task-1"]
    assert repr(runner) == "TeamRunner(...)"


def test_runner_errors_are_the_core_texts():
    team = Team("crew")
    team.add_member("lead", "lead")
    runner = TeamRunner(team)
    with pytest.raises(RuntimeError, match=r"^Team execution failed: team has no Lead member$"):
        TeamRunner(Team("empty")).run_until_done("goal")
    with pytest.raises(RuntimeError, match=r"^Team execution failed: no executor bound for lead member 'lead'$"):
        runner.run_until_done("goal")
    with pytest.raises(TypeError, match="team"):
        TeamRunner("crew")


def test_bind_session_to_an_unknown_member(agent, tmp_path):
    runner = TeamRunner(Team("crew"))
    with pytest.raises(RuntimeError, match=r"^member 'ghost' not found in team 'crew'$"):
        runner.bind_session("ghost", agent.session(str(tmp_path)))
    with pytest.raises(TypeError, match="session"):
        runner.bind_session("ghost", object())


# --- TeamTask and TeamTaskBoard -----------------------------------------------------------------


def test_board_methods_and_their_answers():
    board = Team("t", TeamConfig(max_tasks=3)).task_board()
    assert len(board) == 0 and not board
    assert board.stats() == (0, 0, 0, 0, 0)
    first = board.post("write the parser", "lead")
    assigned = board.post("pre-assigned", "lead", assign_to="worker-2")
    assert (first, assigned) == ("task-1", "task-2")
    assert board.get(assigned).status == "in_progress" and board.get(assigned).assigned_to == "worker-2"

    task = board.claim("worker-1")
    assert (task.id, task.status, task.assigned_to, task.result) == (first, "in_progress", "worker-1", None)
    assert board.claim("worker-1") is None  # the pre-assigned task is not claimable
    assert board.approve(first) is False and board.reject(first) is False  # not in review
    assert board.complete("task-9", "x") is False
    assert board.complete(first, "done it") is True
    snapshot = board.get(first)
    assert board.approve(first) is True
    assert snapshot.status == "in_review" and board.get(first).status == "done"
    assert board.get("task-9") is None
    assert [t.id for t in board.by_assignee("worker-1")] == [first]
    assert board.stats() == (0, 1, 0, 1, 0)
    assert len(board) == 2 and board
    assert repr(board) == "TeamTaskBoard(total=2, open=0, in_progress=1, in_review=0, done=1, rejected=0)"
    assert isinstance(snapshot.created_at, int) and snapshot.updated_at >= snapshot.created_at
    assert snapshot.posted_by == "lead" and snapshot.description == "write the parser"


def test_reject_hands_the_task_out_again_as_its_docstring_says():
    board = Team("t").task_board()
    tid = board.post("a", "lead")
    board.claim("w1")
    board.complete(tid, "draft")
    assert board.reject(tid) is True
    rejected = board.by_status("rejected")
    assert [t.id for t in rejected] == [tid] and rejected[0].result is None
    assert board.claim("w2").id == tid
    assert "rejected" in TeamTaskBoard.reject.__doc__ and "claim" in TeamTaskBoard.reject.__doc__
    assert "back to open" not in TeamTaskBoard.reject.__doc__


@pytest.mark.parametrize("status", ["Open", " open", "in-progress", "done ", ""])
def test_by_status_refuses_other_texts(status):
    with pytest.raises(ValueError) as err:
        Team("t").task_board().by_status(status)
    assert str(err.value) == f"Invalid task status '{status}'. Expected: open, in_progress, in_review, done, rejected"


@pytest.mark.parametrize(
    "description, shown",
    [
        ("a" * 60, '"' + "a" * 60 + '"'),
        ("a" * 61, '"' + "a" * 60 + '..."'),
        ("a" * 59 + "é", '"' + "a" * 59 + '..."'),  # the 60th byte is inside é
        ('line\nand "quote"', r'"line\nand \"quote\""'),
    ],
    ids=["60 bytes", "61 bytes", "cut before a character", "escapes"],
)
def test_task_repr_quotes_a_preview_of_the_description(description, shown):
    board = Team("t").task_board()
    tid = board.post(description, "lead")
    assert repr(board.get(tid)) == f"TeamTask(id='{tid}', status='open', description={shown})"


# --- runs on the fake provider ------------------------------------------------------------------


def bound_runner(agent, workspace, config=FAST, workers=2):
    team = Team("crew", config)
    sessions = {"lead": agent.session(str(workspace))}
    for i in range(1, workers + 1):
        sessions[f"worker-{i}"] = agent.session(str(workspace))
    sessions["reviewer"] = agent.session(str(workspace))
    for member in sessions:
        team.add_member(member, member.split("-")[0])
    board = team.task_board()
    runner = TeamRunner(team)
    for member, session in sessions.items():
        runner.bind_session(member, session)
    return runner, board, sessions


def test_a_team_run_end_to_end(agent, provider, tmp_path):
    # The lead's list is scripted; every later request gets the provider's
    # echo, "fake reply to: <prompt>", and the review prompt holds the word
    # APPROVED, so the reviewer approves whatever it is shown.
    provider.script({"text": 'Here you go: {"tasks": ["write alpha", "write beta", "write gamma"]}'})
    runner, board, _ = bound_runner(agent, tmp_path)
    result = runner.run_until_done("build the thing")
    assert isinstance(result, TeamRunResult)
    assert repr(result) == "TeamRunResult(done=3, rejected=0, rounds=0)"
    done = result.done_tasks
    assert [t.description for t in done] == ["write alpha", "write beta", "write gamma"]
    assert all(t.status == "done" and t.result == f"fake reply to: {t.description}" for t in done)
    assert {t.assigned_to for t in done} <= {"worker-1", "worker-2"}
    assert result.rejected_tasks == [] and result.rounds == 0
    again = result.done_tasks
    assert again is not done and again[0] is not done[0] and again[0].id == done[0].id
    assert board.stats() == (0, 0, 0, 3, 0)
    prompts = [r for r in provider.requests]
    assert len(prompts) == 1 + 3 + 3  # the lead, three executions, three reviews
    assert "Your goal is: build the thing" in str(prompts[0])


def test_board_calls_answer_while_a_run_is_in_progress(agent, provider, tmp_path):
    provider.script({"text": '{"tasks": []}', "delay_ms": 20000})  # the lead's reply is held
    runner, board, sessions = bound_runner(agent, tmp_path, workers=1)
    run, box = run_in_thread(lambda: runner.run_until_done("goal"))
    wait_for(lambda: len(provider.requests) == 1)
    assert board.post("from the host", "host") == "task-1"
    assert board.stats() == (1, 0, 0, 0, 0) and len(board) == 1
    assert run.is_alive()  # the board did not wait for the run

    # A runner method waits for the run, without holding the GIL meanwhile.
    waiter, waited = run_in_thread(lambda: runner.task_board())
    assert run.is_alive()
    assert sessions["lead"].cancel() is True
    run.join(30)
    waiter.join(30)
    assert not run.is_alive() and not waiter.is_alive()
    assert isinstance(box["error"], RuntimeError) and str(box["error"]).startswith("Team execution failed: ")
    assert len(waited["result"]) == 1


def test_member_callbacks_run_while_the_team_runs(agent, provider, tmp_path):
    provider.script({"text": '{"tasks": ["one"]}'})
    runner, board, sessions = bound_runner(agent, tmp_path, workers=1)
    seen = {}

    def on_prompt(event):
        # A hook handler runs on a runtime thread: the board answers, while a
        # runner method, which would wait for this very run, refuses.
        seen.setdefault("stats", board.stats())
        try:
            runner.task_board()
        except RuntimeError as err:
            seen.setdefault("refused", str(err))
        return None

    sessions["worker-1"].register_hook("watch", "pre_prompt", handler=on_prompt)
    result = runner.run_until_done("goal")
    assert [t.description for t in result.done_tasks] == ["one"]
    assert seen["stats"] == (0, 1, 0, 0, 0)
    assert "runtime thread" in seen["refused"]


def test_session_run_team_through_the_tool(agent, provider, tmp_path):
    # The lead's child run gets the scripted list; the worker and reviewer
    # children get the provider's echo, which approves (see above).
    provider.script({"text": '{"tasks": ["write alpha"]}'})
    session = agent.session(str(tmp_path))
    result = session.run_team("build it", max_steps=3)
    assert result.name == "run_team" and result.exit_code == 0
    assert result.output == (
        "Team run complete. Done: 1, Rejected: 0, Rounds: 0\n\n"
        "[DONE] write alpha\n  Result: fake reply to: write alpha\n\n"
    )
    provider.script({"text": "no plan today"})
    with pytest.raises(RuntimeError, match="^run_team failed: .*Team run failed"):
        session.run_team("again")


@pytest.mark.parametrize("member", ["lead_agent", "worker_agent", "reviewer_agent"])
def test_session_run_team_refuses_an_unknown_agent_type_before_any_member_runs(agent, provider, tmp_path, member):
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError, match="Unknown agent type: 'ghost'"):
        session.run_team("build it", **{member: "ghost"})
    assert provider.requests == []


def test_runner_from_create_adds_members_with_their_sessions(agent, provider, tmp_path):
    with pytest.raises(RuntimeError, match=r"^no default agent context; use TeamRunner::with_agent$"):
        TeamRunner(Team("t")).add_lead("general")
    with pytest.raises(TypeError, match="agent_dirs"):
        TeamRunner.create(agent, str(tmp_path), agent_dirs=str(tmp_path))
    runner = TeamRunner.create(agent, str(tmp_path))
    with pytest.raises(TypeError):
        runner.add_worker("general", str(tmp_path))  # the options are keyword-only
    runner.add_lead("general", extra=None, model=None)
    runner.add_worker("general")
    with pytest.raises(RuntimeError, match=r"^agent 'ghost' not found in registry$"):
        runner.add_worker("ghost")
    runner.add_worker("explore", workspace=str(tmp_path), max_tool_rounds=3)  # worker-3: the failed call used 2
    runner.add_reviewer("general", guidelines="Be strict.")
    with pytest.raises(RuntimeError, match=r"^member 'worker-2' not found in team 'team'$"):
        runner.bind_session("worker-2", agent.session(str(tmp_path)))
    with pytest.raises(RuntimeError, match=r"^agent 'ghost' not found in registry$"):
        runner.bind_agent("lead", agent, str(tmp_path), "ghost")
    runner.bind_agent("worker-3", agent, str(tmp_path), "general")
    provider.script({"text": '{"tasks": ["one", "two"]}'})
    result = runner.run_until_done("goal")
    assert sorted(t.description for t in result.done_tasks) == ["one", "two"]
    assert {t.assigned_to for t in result.done_tasks} <= {"worker-1", "worker-3"}


def test_a_rejected_task_is_worked_again_without_waiting_out_a_poll(agent, provider, tmp_path):
    # Polls half a minute apart: waiting them out (idle workers for the
    # round's end, the reviewer for work nobody of the team can give it)
    # would take this run three minutes, far past the bound below. The first
    # review rejects; the second round's work is approved (the echo holds
    # the word APPROVED).
    provider.script({"text": '{"tasks": ["write alpha"]}'}, {"text": "first try"}, {"text": "REJECTED: again"})
    config = TeamConfig(max_rounds=3, poll_interval_ms=30_000)
    runner, board, _ = bound_runner(agent, tmp_path, config=config, workers=1)
    run, box = run_in_thread(lambda: runner.run_until_done("goal"))
    run.join(60)
    assert not run.is_alive(), "the team run waited out its polls"
    result = box["result"]
    assert [t.result for t in result.done_tasks] == ["fake reply to: write alpha"]
    # The first round's reviewer counts its polls to the limit, as if it had
    # waited them out; the second round ends on a settled board.
    assert result.rejected_tasks == [] and result.rounds == 3
    assert board.stats() == (0, 0, 0, 1, 0)
