"""Result, event and stream classes, fed with core values through self-check entries.

`_selfcheck_event_kinds()` converts one core event of every kind, in the core's
order; `_selfcheck_results(text, description)` makes the result records from
core values; `_selfcheck_event_feed(...)` gives an EventStream over a bounded
core channel and the feed that sends into it from a task on the runtime, which
reports how many events it sent once it is over.
"""

import asyncio
import concurrent.futures
import subprocess
import sys
import threading
import time

import pytest

import qavo_code
from class_facts import assert_matches_golden

BOUND = 10  # seconds; every wait in these tests ends by itself
BOUND_MS = BOUND * 1000

ATTRS = ["text", "tool_name", "tool_id", "tool_output", "exit_code", "turn", "prompt", "error",
         "total_tokens", "question", "answer"]


def feed(texts=(), terminal=None, after=0, capacity=4, hold=False):
    return qavo_code._selfcheck_event_feed(list(texts), terminal, after, capacity, hold)


def set_attrs(event):
    return {a: getattr(event, a) for a in ATTRS if getattr(event, a) is not None}


# --- conversion of core events --------------------------------------------------------------

# Core kinds in declaration order, with what the conversion keeps of the
# self-check's sample fields. A kind marked FIELDS_ONLY has no attributes of
# its own: it keeps its core name as event_type and its fields in payload.
FIELDS_ONLY = None
CONVERSION = [
    ("agent_start", ("start", {"prompt": "the prompt"})),
    ("turn_start", ("turn_start", {"turn": 2})),
    ("text_delta", ("text_delta", {"text": "a piece"})),
    ("tool_start", ("tool_start", {"tool_id": "call-1", "tool_name": "read"})),
    ("tool_input_delta", ("tool_input_delta", {"text": '{"path"'})),
    ("tool_end", ("tool_end", {"tool_id": "call-1", "tool_name": "read", "tool_output": "file text", "exit_code": -3})),
    ("tool_output_delta", ("tool_output_delta", {"tool_id": "call-2", "tool_name": "bash", "text": "partial"})),
    ("turn_end", ("turn_end", {"turn": 2, "total_tokens": 7})),
    ("agent_end", ("end", {"text": "final reply", "total_tokens": 7})),
    ("error", ("error", {"error": "it broke"})),
    ("confirmation_required", FIELDS_ONLY),
    ("confirmation_received", FIELDS_ONLY),
    ("confirmation_timeout", FIELDS_ONLY),
    ("external_task_pending", FIELDS_ONLY),
    ("external_task_completed", FIELDS_ONLY),
    ("permission_denied", FIELDS_ONLY),
    ("context_resolving", FIELDS_ONLY),
    ("context_resolved", FIELDS_ONLY),
    ("command_dead_lettered", FIELDS_ONLY),
    ("command_retry", FIELDS_ONLY),
    ("queue_alert", FIELDS_ONLY),
    ("task_updated", FIELDS_ONLY),
    ("memory_stored", FIELDS_ONLY),
    ("memory_recalled", FIELDS_ONLY),
    ("memories_searched", FIELDS_ONLY),
    ("memory_cleared", FIELDS_ONLY),
    ("subagent_start", ("subagent_start",
                        {"tool_id": "task-1", "text": "child-1", "tool_name": "explore", "prompt": "look around"})),
    ("subagent_progress", ("subagent_progress", {"tool_id": "task-1", "text": "child-1: working"})),
    ("subagent_end", ("subagent_end", {"tool_id": "task-1", "text": "child-1", "tool_name": "explore",
                                       "tool_output": "found it", "exit_code": 1})),
    ("planning_start", FIELDS_ONLY),
    ("planning_end", FIELDS_ONLY),
    ("step_start", FIELDS_ONLY),
    ("step_end", FIELDS_ONLY),
    ("goal_extracted", FIELDS_ONLY),
    ("goal_progress", FIELDS_ONLY),
    ("goal_achieved", FIELDS_ONLY),
    ("context_compacted", FIELDS_ONLY),
    ("persistence_failed", FIELDS_ONLY),
    ("btw_answer", ("btw_answer", {"question": "why?", "answer": "because", "total_tokens": 7})),
]


def test_every_core_kind_converts_by_the_table():
    events = qavo_code._selfcheck_event_kinds()
    want = [(kind, converted or (kind, {})) for kind, converted in CONVERSION]
    got = [(kind, (e.event_type, set_attrs(e))) for (kind, _), e in zip(CONVERSION, events, strict=True)]
    assert len(events) == 39
    assert got == want
    assert all(type(e.exit_code) is int for e in events if e.exit_code is not None)
    # The payload is only for the kinds without attributes of their own.
    assert [kind for (kind, _), e in zip(CONVERSION, events, strict=True) if e.payload is not None] == [
        kind for kind, converted in CONVERSION if converted is FIELDS_ONLY
    ]


def test_fields_only_kinds_carry_their_fields():
    events = {e.event_type: e for e in qavo_code._selfcheck_event_kinds()}
    denied = events["permission_denied"]
    assert denied.payload == {"tool_id": "call-3", "tool_name": "bash", "args": {}, "reason": "denied"}
    assert list(denied.payload) == ["tool_id", "tool_name", "args", "reason"]  # the core's order
    # Each read is a dict of its own: changing one changes no other.
    denied.payload["reason"] = "changed"
    assert denied.payload["reason"] == "denied"
    assert events["step_end"].payload == {"step_id": "", "status": "pending", "step_number": 0, "total_steps": 0}
    assert denied.event_type == qavo_code.EventType.PERMISSION_DENIED


@pytest.mark.parametrize("success, exit_code", [("success", 0), ("failure", 1)])
def test_subagent_end_exit_code_tells_success(success, exit_code):
    assert qavo_code._selfcheck_event("subagent_end", success).exit_code == exit_code


@pytest.mark.parametrize(
    "kind, text, expected",
    [
        ("text_delta", 'say "hi"\nnow', r"""AgentEvent(type='text_delta', text="say \"hi\"\nnow")"""),
        ("text_delta", "tab\t\r\0\\ é 😀 'q'", r"""AgentEvent(type='text_delta', text="tab\t\r\0\\ é 😀 'q'")"""),
        ("text_delta", "e\u0301 \x07 \u200b", r"""AgentEvent(type='text_delta', text="e\u{301} \u{7} \u{200b}")"""),
        ("text_delta", "", """AgentEvent(type='text_delta', text="")"""),
        ("tool_start", "grep", "AgentEvent(type='tool_start', tool='grep')"),
    ],
    ids=["quote-newline", "escapes-and-non-ascii", "combining-and-controls", "empty", "tool-start"],
)
def test_event_repr_by_type(kind, text, expected):
    event = qavo_code._selfcheck_event(kind, text)
    assert repr(event) == expected
    assert str(event) == expected


def test_event_repr_of_other_types_shows_type_alone():
    reprs = {e.event_type: repr(e) for e in qavo_code._selfcheck_event_kinds()}
    assert reprs["end"] == "AgentEvent(type='end', tokens=7)"
    assert reprs["step_end"] == "AgentEvent(type='step_end')"
    assert reprs["turn_end"] == "AgentEvent(type='turn_end')"
    assert reprs["subagent_end"] == "AgentEvent(type='subagent_end')"


def test_event_type_constants_in_order():
    constants = [(k, v) for k, v in vars(qavo_code.EventType).items() if k.isupper()]
    assert constants == [
        ("START", "start"), ("TURN_START", "turn_start"), ("TEXT_DELTA", "text_delta"),
        ("TOOL_START", "tool_start"), ("TOOL_END", "tool_end"), ("TOOL_OUTPUT_DELTA", "tool_output_delta"),
        ("TURN_END", "turn_end"), ("END", "end"), ("ERROR", "error"),
        ("CONFIRMATION_REQUIRED", "confirmation_required"), ("CONFIRMATION_RECEIVED", "confirmation_received"),
        ("CONFIRMATION_TIMEOUT", "confirmation_timeout"), ("EXTERNAL_TASK_PENDING", "external_task_pending"),
        ("EXTERNAL_TASK_COMPLETED", "external_task_completed"), ("PERMISSION_DENIED", "permission_denied"),
    ]


# --- result records -------------------------------------------------------------------------

def results(text="reply", description="desc"):
    """(AgentResult, ToolResult of a tool, ToolResult of a direct call, BtwResult, [SkillInfo of each kind])."""
    return qavo_code._selfcheck_results(text, description)


def test_result_records_copy_the_core_values():
    run, tool, call, btw, skills = results("the reply", "the question")
    assert (run.text, run.tool_calls_count, run.prompt_tokens, run.completion_tokens, run.total_tokens) == (
        "the reply", 2, 10, 5, 15)
    assert (tool.name, tool.output, tool.exit_code) == ("bash", "the reply", -1)
    assert (call.name, call.output, call.exit_code) == ("read", "the reply", 0)
    assert (btw.question, btw.answer, btw.prompt_tokens, btw.completion_tokens, btw.total_tokens) == (
        "the question", "the reply", 10, 5, 15)
    assert [(s.name, s.kind, s.description) for s in skills] == [
        ("skill-0", "instruction", "the question"), ("skill-1", "persona", "the question"),
        ("skill-2", "tool", "the question")]


def test_result_string_forms():
    run, tool, _, btw, skills = results('full "text"\n' * 20, "d")
    assert str(run) == run.text
    assert str(btw) == btw.answer
    assert str(tool) == repr(tool) == "ToolResult(name='bash', exit_code=-1)"
    assert repr(btw).startswith('BtwResult(question="d", answer="full \\"text\\"\\n')
    assert str(skills[0]) == repr(skills[0]) == "SkillInfo(name='skill-0', kind='instruction', description='d')"


# Texts around the cut, in bytes: the preview keeps the longest prefix of at
# most the limit that ends on a character boundary.
@pytest.mark.parametrize(
    "text, shown",
    [
        ("a" * 80, "a" * 80),
        ("a" * 81, "a" * 80 + "..."),
        ("a" * 78 + "é", "a" * 78 + "é"),
        ("a" * 79 + "éz", "a" * 79 + "..."),
        ("a" * 78 + "😀", "a" * 78 + "..."),
        ("a" * 76 + "😀b", "a" * 76 + "😀..."),
        ("", ""),
    ],
    ids=["80-bytes", "81-bytes", "80-with-2-byte-end", "cut-inside-2-byte", "cut-inside-4-byte",
         "4-byte-fits", "empty"],
)
def test_agent_result_preview_cuts_on_character_boundaries(text, shown):
    run = results(text)[0]
    assert repr(run) == f'AgentResult(text="{shown}", tool_calls=2, tokens=15)'


@pytest.mark.parametrize(
    "text, shown",
    [("ü" * 30, "ü" * 30), ("ü" * 30 + "x", "ü" * 30 + "..."), ("x" + "ü" * 30, "x" + "ü" * 29 + "...")],
    ids=["60-bytes", "61-bytes", "cut-inside"],
)
def test_sixty_byte_previews(text, shown):
    _, _, _, btw, skills = results(text, text)
    assert repr(btw) == f'BtwResult(question="{text}", answer="{shown}", tokens=15)'
    assert repr(skills[0]) == f"SkillInfo(name='skill-0', kind='instruction', description='{shown}')"


# --- the classes as Python sees them --------------------------------------------------------

EXPORTED = ["AgentResult", "AgentEvent", "ToolResult", "BtwResult", "EventStream", "SkillInfo", "EventType"]


@pytest.mark.parametrize("name", EXPORTED)
def test_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(qavo_code, name)()


def test_attributes_are_read_only():
    event = qavo_code._selfcheck_event("text_delta", "t")
    run, tool, _, btw, skills = results()
    for obj, attr in [(event, "text"), (event, "event_type"), (run, "text"), (tool, "exit_code"),
                      (btw, "answer"), (skills[0], "kind")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, "x")


def test_builtin_skills_signature_and_doc():
    assert qavo_code.builtin_skills.__text_signature__ == "()"
    assert qavo_code.builtin_skills.__doc__ == (
        "Return a list of built-in skills compiled into the library.\n\n"
        "Each entry has `name`, `description`, and `kind` (instruction, tool, or agent).")


def test_builtin_skills_needs_no_runtime():
    # A fresh interpreter: no agent, no blocking call before it.
    code = (
        "import os, qavo_code\n"
        "def workers():\n"
        "    names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
        "    return sum(n.startswith('qavo-code') for n in names)\n"
        "skills = qavo_code.builtin_skills()\n"
        "assert type(skills) is list\n"
        "assert all(type(s) is qavo_code.SkillInfo and s.kind in ('instruction', 'persona', 'tool') for s in skills)\n"
        "print(workers(), len(os.listdir('/proc/self/task')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=BOUND)
    assert out.returncode == 0, out.stderr
    workers, threads = out.stdout.split()
    assert (workers, threads) == ("0", "1")


def blocking_recv_of(stream):
    """The BlockingRecv that stream.__anext__ hands to the loop's default executor."""
    captured = []

    class Capture(concurrent.futures.ThreadPoolExecutor):
        def submit(self, fn, *args, **kwargs):
            captured.append(fn)
            return super().submit(fn, *args, **kwargs)

    async def take_one():
        asyncio.get_running_loop().set_default_executor(Capture(max_workers=1))
        return await stream.__anext__()

    event = asyncio.run(take_one())
    return captured[0], event


@pytest.mark.parametrize("name", EXPORTED + ["BlockingRecv"])
def test_class_documentation_matches_golden(name):
    if name == "BlockingRecv":
        recv, _ = blocking_recv_of(feed(["a"])[0])
        cls = type(recv)
        assert not hasattr(qavo_code, name)
    else:
        cls = getattr(qavo_code, name)
    assert cls.__name__ == name
    assert_matches_golden(cls)


# --- streams: for -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "terminal, types",
    [
        ("end", ["text_delta", "text_delta", "end"]),
        ("error", ["text_delta", "text_delta", "error"]),
        (None, ["text_delta"] * 4),
    ],
    ids=["end", "error", "closed"],
)
def test_sync_stream_stops_after_its_terminal_event(terminal, types):
    # Two more events follow: after an end or error event they stay buffered
    # and are never delivered; without one the stream ends when the channel closes.
    stream, sender = feed(["a", "b"], terminal, after=2)
    events = list(stream)
    assert [e.event_type for e in events] == types
    assert [e.text for e in events[:2]] == ["a", "b"]
    if terminal == "error":
        assert events[-1].error == "failed"
    for _ in range(2):
        with pytest.raises(StopIteration, match="^stream exhausted$"):
            next(stream)
    assert sender.finished(BOUND_MS) is not None


def test_events_queued_before_the_sender_went_are_all_delivered():
    stream, sender = feed(["a", "b"], capacity=4)
    assert sender.finished(BOUND_MS) == 2  # the channel holds both and has no sender left
    assert [e.text for e in stream] == ["a", "b"]
    with pytest.raises(StopIteration, match="^stream exhausted$"):
        next(stream)


def test_sync_stream_waits_for_events_with_the_gil_released():
    stream, sender = feed(["a"], hold=True)
    got = []
    reader = threading.Thread(target=lambda: got.extend(stream))
    reader.start()
    # The reader owns the stream while it waits for the next event.
    assert wait_for_error(lambda: stream.__anext__(), "Already mutably borrowed")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(stream)
    sender.release()
    reader.join(BOUND)
    assert not reader.is_alive()
    assert [e.text for e in got] == ["a"]


def wait_for_error(call, message):
    """True once call() raises RuntimeError `message`; other RuntimeErrors are retried, within BOUND."""
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        try:
            call()
        except RuntimeError as e:
            if str(e) == message:
                return True
        time.sleep(0.001)
    return False


# --- streams: async for ---------------------------------------------------------------------

@pytest.mark.parametrize("terminal", ["end", "error", None], ids=["end", "error", "closed"])
def test_async_stream_yields_what_the_sync_stream_yields(terminal):
    async def collect(stream):
        return [(e.event_type, e.text, e.error) async for e in stream]

    sync = [(e.event_type, e.text, e.error) for e in feed(["a", "b", "c"], terminal, after=1)[0]]
    stream = feed(["a", "b", "c"], terminal, after=1)[0]
    assert asyncio.run(collect(stream)) == sync
    # Done: refused at once, before any loop is looked up.
    with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
        stream.__anext__()


def test_anext_outside_a_running_loop_raises_asyncio_error():
    stream, _ = feed(["a"], "end")
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.__anext__()
    assert next(stream).text == "a"


def test_concurrent_async_receives_share_the_events():
    stream, sender = feed(["a", "b", "c"], hold=True)

    async def three():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=3))
        return await asyncio.wait_for(asyncio.gather(*(stream.__anext__() for _ in range(3))), BOUND)

    assert sorted(e.text for e in asyncio.run(three())) == ["a", "b", "c"]
    sender.release()
    with pytest.raises(StopIteration, match="^stream exhausted$"):
        next(stream)


def test_blocking_recv_receives_until_the_channel_is_done():
    stream, sender = feed(["a", "b"])
    recv, first = blocking_recv_of(stream)
    assert first.text == "a"
    assert recv().text == "b"  # callable again: it receives again
    with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
        recv()
    with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
        recv()
    with pytest.raises(StopIteration, match="^stream exhausted$"):
        next(stream)
    assert sender.finished(BOUND_MS) == 2


# --- streams that are left early ------------------------------------------------------------

def read_one_sync(stream):
    for _ in stream:
        break


def read_one_async(stream):
    async def one():
        async for _ in stream:
            break

    asyncio.run(one())


@pytest.mark.parametrize(
    "read", [read_one_sync, read_one_async, lambda stream: None], ids=["for", "async-for", "unread"]
)
def test_dropped_stream_releases_a_sender_blocked_on_a_full_channel(read):
    # 200 events through a channel of 2: the feed blocks on the full channel
    # until the stream goes, and must then end instead of waiting for good.
    stream, sender = feed(["x"] * 200, "end", capacity=2)
    read(stream)
    del stream
    sent = sender.finished(BOUND_MS)
    assert sent is not None, "the feed's task is still blocked on the channel"
    assert sent < 200
