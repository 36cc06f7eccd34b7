"""Session lane queue from Python: callables run as queued commands, batches
in input order, statistics, dead letters and metrics, lane handlers, and
external tasks completed from another thread."""

from __future__ import annotations

import os
import threading

import pytest

import qavo_code
from agent_support import agent, provider, run_in_thread, wait_for  # noqa: F401 - fixtures


def queue_settings(*, dlq: bool = False, metrics: bool = False, query: int | None = None):
    q = qavo_code.SessionQueueConfig()
    if dlq:
        q.enable_dlq()
    if metrics:
        q.enable_metrics()
    if query is not None:
        q.set_query_concurrency(query)
    return q


@pytest.fixture
def queued(agent, tmp_path):
    return agent.session(str(tmp_path), queue_config=queue_settings())


@pytest.fixture
def plain(agent, tmp_path):
    return agent.session(str(tmp_path))


class Calls:
    """A callable that counts its calls and answers `value` (or raises `error`)."""

    def __init__(self, value=None, error: Exception | None = None):
        self.value, self.error, self.count = value, error, 0
        self.lock = threading.Lock()

    def __call__(self):
        with self.lock:
            self.count += 1
        if self.error is not None:
            raise self.error
        return self.value


def test_without_a_queue_reads_are_empty_and_submissions_fail(plain):
    assert plain.has_queue() is False
    assert plain.queue_stats() == {"total_pending": 0, "total_active": 0, "external_pending": 0, "lanes": {}}
    assert plain.queue_metrics() is None
    assert plain.dead_letters() == [] and plain.pending_external_tasks() == []
    assert plain.set_lane_handler("query", "external", 5) is None
    assert plain.complete_external_task("x-1") is False
    calls = Calls(1)
    with pytest.raises(RuntimeError, match="^submit failed: No queue configured on this session$"):
        plain.submit("query", calls)
    with pytest.raises(RuntimeError, match="^submit_batch failed: No queue configured on this session$"):
        plain.submit_batch("query", [calls, calls])
    assert calls.count == 0


def test_submit_returns_the_callables_value(queued):
    assert queued.has_queue() is True
    value = {"a": [1, 2.5, None, "x"], "b": {"c": True}}
    assert queued.submit("execute", lambda: value) == value
    assert queued.submit("control", lambda: "text") == "text"
    calls = Calls(1)
    with pytest.raises(ValueError, match="^Invalid lane 'Execute'. Must be: control, query, execute, or generate$"):
        queued.submit("Execute", calls)
    assert calls.count == 0


@pytest.mark.parametrize(
    "callable_, contains",
    [
        (lambda: {1, 2}, "Failed to serialize result: TypeError: Object of type set is not JSON serializable"),
        (Calls(error=ValueError("nope")), "Python callable failed: ValueError: nope"),
    ],
    ids=["unserialisable", "raises"],
)
def test_a_failing_callable_is_retried_then_reported(queued, callable_, contains):
    with pytest.raises(RuntimeError) as err:
        queued.submit("query", callable_)
    assert str(err.value).startswith("command failed: Command execution error: "), str(err.value)
    assert contains in str(err.value)
    if isinstance(callable_, Calls):
        assert callable_.count == 4  # one attempt and three retries


def test_dead_letters_keep_the_failed_command(agent, tmp_path):
    session = agent.session(str(tmp_path), queue_config=queue_settings(dlq=True, metrics=True))
    with pytest.raises(RuntimeError):
        session.submit("execute", Calls(error=RuntimeError("down")))
    letters = session.dead_letters()
    assert len(letters) == 1
    letter = letters[0]
    assert list(letter) == ["command_id", "command_type", "lane_id", "error", "attempts", "failed_at"]
    assert (letter["command_type"], letter["lane_id"], letter["attempts"]) == ("python", "skill", 4)
    assert letter["error"] == "Command execution error: Python callable failed: RuntimeError: down"
    metrics = session.queue_metrics()
    assert list(metrics) == ["counters", "gauges", "histograms"]


def test_submit_batch_keeps_input_order(queued):
    third_done = threading.Event()

    def first():
        assert third_done.wait(10)
        return 1

    def third():
        third_done.set()
        return 3

    assert queued.submit_batch("query", [first, lambda: 2, third]) == [1, 2, 3]
    assert queued.submit_batch("query", []) == []
    with pytest.raises(TypeError, match="argument 'callables'"):
        queued.submit_batch("query", "abc")


def test_submit_batch_reports_the_first_failure_while_the_rest_run(queued):
    later = Calls(3)
    with pytest.raises(RuntimeError) as err:
        queued.submit_batch("query", [lambda: 1, Calls(error=KeyError("k")), later])
    assert str(err.value) == "command failed: Command execution error: Python callable failed: KeyError: 'k'"
    wait_for(lambda: later.count == 1)


def test_callables_wait_on_blocking_threads_not_on_runtime_workers(agent, tmp_path):
    # More callables than the runtime has workers, all waiting for each
    # other: they meet only if none of them holds a worker.
    n = max(40, 2 * len(os.sched_getaffinity(0)) + 8)
    session = agent.session(str(tmp_path), queue_config=queue_settings(query=n))
    barrier = threading.Barrier(n, timeout=20)
    assert session.submit_batch("query", [lambda i=i: (barrier.wait(), i)[1] for i in range(n)]) == list(range(n))


def test_queue_stats_show_lanes_and_handlers(queued):
    stats = queued.queue_stats()
    assert (stats["total_pending"], stats["total_active"], stats["external_pending"]) == (0, 0, 0)
    assert sorted(stats["lanes"]) == ["Control", "Execute", "Generate", "Query"]
    assert {k: v["max_concurrency"] for k, v in stats["lanes"].items()} == {
        "Control": 2, "Query": 4, "Execute": 2, "Generate": 1}
    assert stats["lanes"]["Execute"] == {"lane": "Execute", "pending": 0, "active": 0, "max_concurrency": 2,
                                         "handler_mode": "Internal"}
    queued.set_lane_handler("execute", "hybrid")
    assert queued.queue_stats()["lanes"]["Execute"]["handler_mode"] == "Hybrid"


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("query", "bogus"), ValueError, "^Invalid handler mode 'bogus'. Must be: internal, external, or hybrid$"),
        (("bogus", "bogus"), ValueError, "^Invalid lane 'bogus'. Must be: control, query, execute, or generate$"),
        (("query", "External"), ValueError, "^Invalid handler mode 'External'"),
        (("query", "external", -1), OverflowError, "argument 'timeout_ms'"),
        (("query", "external", 2**64), OverflowError, "argument 'timeout_ms'"),
        ((1,), TypeError, "argument 'lane'"),
    ],
    ids=["mode", "lane-first", "mode-case", "negative-timeout", "wide-timeout", "lane-type"],
)
def test_set_lane_handler_refuses_bad_arguments(queued, args, exc, message):
    with pytest.raises(exc, match=message):
        queued.set_lane_handler(*args)
    assert queued.queue_stats()["lanes"]["Query"]["handler_mode"] == "Internal"


def complete_from_thread(session, answers):
    """Completes the next len(answers) external tasks from another thread,
    each with the keyword arguments given, once it is listed."""

    def host():
        done = []
        for kwargs in answers:
            wait_for(lambda: len(session.pending_external_tasks()) == 1)
            task = session.pending_external_tasks()[0]
            done.append((task, session.complete_external_task(task["task_id"], **kwargs)))
        return done

    return Host(*run_in_thread(host))


class Host:
    def __init__(self, thread, box):
        self.thread, self.box = thread, box

    def result(self):
        self.thread.join(20)
        if "error" in self.box:
            raise self.box["error"]
        return self.box["result"]


def test_an_external_task_is_completed_from_another_thread(queued):
    queued.set_lane_handler("execute", "external", 5000)
    calls = Calls("never")
    host = complete_from_thread(queued, [{"result": {"answer": 42}}])
    assert queued.submit("execute", calls) == {"answer": 42}
    (task, completed), = host.result()
    assert completed is True
    assert list(task) == ["task_id", "session_id", "lane", "command_type", "payload", "timeout_ms"]
    assert (task["lane"], task["command_type"], task["payload"], task["timeout_ms"]) == ("Execute", "python", {}, 5000)
    assert task["task_id"] == task["session_id"] + "-1"
    assert calls.count == 0  # the host did the work
    assert queued.complete_external_task(task["task_id"]) is False
    # None as the result is an empty object.
    host = complete_from_thread(queued, [{}])
    assert queued.submit("execute", calls) == {}
    host.result()


def test_a_failed_external_task_is_retried_then_reported(queued):
    queued.set_lane_handler("execute", "external", 5000)
    host = complete_from_thread(queued, [{"success": False}] * 4)
    with pytest.raises(RuntimeError, match="^command failed: Command execution error: External task failed$"):
        queued.submit("execute", Calls())
    assert [completed for _, completed in host.result()] == [True] * 4
    assert len({task["task_id"] for task, _ in host.result()}) == 1  # one id for every attempt


def test_complete_external_task_arguments(queued):
    with pytest.raises(TypeError, match="argument 'result'"):
        queued.complete_external_task("s-1", True, [1, 2])
    with pytest.raises(TypeError):
        queued.complete_external_task("s-1", True, {"x": {1, 2}})  # json.dumps refuses a set
    assert queued.complete_external_task("unknown-1", False, None, "why") is False


def test_queue_metrics_when_enabled(agent, tmp_path):
    session = agent.session(str(tmp_path), queue_config=queue_settings(metrics=True))
    assert session.queue_metrics() == {"counters": {}, "gauges": {}, "histograms": {}}
    assert agent.session(str(tmp_path), queue_config=queue_settings()).queue_metrics() is None


def test_a_cancelled_run_withdraws_its_external_task(agent, provider, tmp_path):
    (tmp_path / "notes.txt").write_text("alpha\n")
    session = agent.session(str(tmp_path), permissive=True, queue_config=queue_settings(query=1))
    # The host's time limit lies far past every wait below.
    session.set_lane_handler("query", "external", 600000)
    provider.script({"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": "notes.txt"}}]})
    thread, _ = run_in_thread(lambda: session.send("read it"))
    wait_for(lambda: session.pending_external_tasks() != [], 20)
    (task,) = session.pending_external_tasks()
    assert session.cancel() is True
    thread.join(20)
    assert not thread.is_alive()
    # Off the host's list, its answer refused, and the lane's one slot free
    # for the next run's read, which runs here again.
    wait_for(lambda: session.pending_external_tasks() == [], 20)
    assert session.complete_external_task(task["task_id"], True, {"output": "late"}) is False
    session.set_lane_handler("query", "internal", 600000)
    assert "alpha" in send_one_read_text(session, provider)


def send_one_read_text(session, provider) -> str:
    provider.script({"tool_calls": [{"id": "t2", "name": "read", "input": {"file_path": "notes.txt"}}]},
                    {"text": "done"})
    t, box = run_in_thread(lambda: session.send("again"))
    t.join(20)
    assert "result" in box and box["result"].text == "done", box
    return str(provider.requests[-1]["body"]["messages"][-1])
