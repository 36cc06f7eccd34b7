"""The memory methods of Session over a FileMemoryStore directory: what each
records and returns, the argument checks that come before the missing-memory
error, and a session without memory."""

from __future__ import annotations

import re

import pytest

from agent_support import agent, provider  # noqa: F401 - fixtures
from qavo_code import FileMemoryStore, SessionOptions

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def session(agent, tmp_path):
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    return agent.session(str(tmp_path), opts)


def test_remember_success_and_failure(session, tmp_path):
    assert session.has_memory is True
    assert session.memory_stats() == {"long_term_count": 0, "short_term_count": 0, "working_count": 0}
    assert session.remember_success("fix the build", ["read", "bash"], "it builds") is None
    stats = session.memory_stats()
    assert list(stats) == ["long_term_count", "short_term_count", "working_count"]
    assert stats == {"long_term_count": 1, "short_term_count": 1, "working_count": 0}
    (item,) = session.get_short_term()
    assert list(item) == ["id", "content", "timestamp", "importance", "tags", "memory_type", "metadata",
                          "access_count", "last_accessed"]
    assert UUID4.match(item["id"])
    assert item["content"] == "Success: fix the build\nTools: read, bash\nResult: it builds"
    assert item["tags"] == ["success", "pattern"]
    assert item["importance"] == 0.8
    assert item["metadata"] == {"prompt": "fix the build", "tools": "read,bash"}
    assert item["memory_type"] == "episodic" and item["access_count"] == 0 and item["last_accessed"] is None
    assert (tmp_path / "memory" / "items").is_dir()

    session.remember_failure(task="deploy", error="timeout", tools=())
    last = session.get_short_term()[-1]
    assert last["content"].endswith("Attempted tools: ")
    assert last["importance"] == 0.9 and last["tags"] == ["failure", "avoid"]
    assert last["metadata"] == {"prompt": "deploy", "error": "timeout"}

    # The store answers the queries; the lists are the session's own.
    assert [i["content"] for i in session.recall_similar("build")] == [item["content"]]
    assert [i["tags"] for i in session.recall_by_tags(["failure"])] == [["failure", "avoid"]]
    assert len(session.memory_recent()) == 2 and len(session.memory_recent(limit=1)) == 1
    assert session.recall_similar("build", 0) == []
    assert session.get_working() == [] and session.clear_working() is None
    assert session.clear_short_term() is None
    assert session.get_short_term() == []
    assert session.memory_stats() == {"long_term_count": 2, "short_term_count": 0, "working_count": 0}


def test_the_default_limits(session):
    for n in range(12):
        session.remember_success(f"task {n}", ["read"], "done")
    assert len(session.recall_similar("task")) == 5
    assert len(session.recall_by_tags(["success"])) == 10
    assert len(session.memory_recent()) == 10


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.remember_success("t", "read", "r"), TypeError, "argument 'tools'"),
        (lambda s: s.remember_success("t", ["read", 1], "r"), TypeError, "argument 'tools'"),
        (lambda s: s.remember_failure("t", None, []), TypeError, "argument 'error'"),
        (lambda s: s.recall_similar(3), TypeError, "argument 'query'"),
        (lambda s: s.recall_by_tags("success"), TypeError, "argument 'tags'"),
        (lambda s: s.memory_recent(limit=None), TypeError, "argument 'limit'"),
        (lambda s: s.memory_recent(-1), OverflowError, "argument 'limit'"),
        (lambda s: s.recall_similar(), TypeError, "query"),
    ],
    ids=["tools-str", "tools-int", "error-none", "query-int", "tags-str", "limit-none", "limit-negative",
         "query-missing"],
)
def test_arguments_are_checked_before_memory(agent, session, tmp_path, call, error, message):
    bare = agent.session(str(tmp_path))
    for s in (session, bare):
        with pytest.raises(error, match=message):
            call(s)


def test_a_session_without_memory(agent, tmp_path):
    s = agent.session(str(tmp_path))
    assert s.has_memory is False
    for call in (lambda: s.memory_stats(), lambda: s.get_working(), lambda: s.clear_working(),
                 lambda: s.get_short_term(), lambda: s.clear_short_term(), lambda: s.memory_recent(),
                 lambda: s.recall_similar("q"), lambda: s.recall_by_tags(["t"]),
                 lambda: s.remember_success("t", [], "r"), lambda: s.remember_failure("t", "e", [])):
        with pytest.raises(RuntimeError, match="^Memory not configured for this session$"):
            call()


def test_a_memory_directory_that_cannot_be_made(agent, tmp_path):
    (tmp_path / "file").write_text("x")
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(tmp_path / "file"))
    s = agent.session(str(tmp_path), opts)
    assert s.has_memory is False
    assert s.init_warning.startswith("Failed to create file memory store: ")


def test_two_sessions_on_one_directory_share_long_term_memory(agent, tmp_path):
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    first, second = agent.session(str(tmp_path), opts), agent.session(str(tmp_path), opts)
    first.remember_success("shared", [], "ok")
    assert second.memory_stats() == {"long_term_count": 1, "short_term_count": 0, "working_count": 0}
