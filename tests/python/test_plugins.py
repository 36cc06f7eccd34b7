"""Plugins listed in SessionOptions.plugins, end to end through the loopback
provider: the model is offered the plugin tools, calls them and sees their
reports; agentic_parse asks its question through the session's own model."""

from __future__ import annotations

import pytest

import qavo_code
from agent_support import agent, provider  # noqa: F401 - fixtures


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    (ws / "src").mkdir(parents=True)
    (ws / "src" / "auth.py").write_text("def check():\n    return validate_token(request)\n")
    (ws / "notes.md").write_text("# Notes\nThe release ships on Friday.\n")
    return ws


def session_with(agent, workspace, *plugins):
    opts = qavo_code.SessionOptions()
    opts.plugins = list(plugins)
    return agent.session(str(workspace), opts, permissive=True)


def offered_tools(request) -> list[str]:
    return [t["name"] for t in request["body"].get("tools", [])]


def tool_result_text(request) -> str:
    return str(request["body"]["messages"][-1])


def test_the_model_calls_agentic_search_and_sees_the_ranked_files(agent, provider, workspace):
    session = session_with(agent, workspace, qavo_code.AgenticSearch())
    provider.script(
        {"tool_calls": [{"id": "s1", "name": "agentic_search", "input": {"query": "validate_token"}}]},
        {"text": "It is in src/auth.py."},
    )
    result = session.send("Where is the token checked?")
    assert result.text == "It is in src/auth.py."
    assert "agentic_search" in offered_tools(provider.requests[0])
    seen = tool_result_text(provider.requests[-1])
    assert "Found 1 file(s) matching" in seen and "validate_token" in seen
    assert str(workspace / "src" / "auth.py") in seen
    assert "L2: " in seen


def test_no_plugin_tool_unless_listed(agent, provider, workspace):
    session = session_with(agent, workspace, "not a plugin")
    provider.script({"text": "ok"})
    session.send("hi")
    assert not {"agentic_search", "agentic_parse"} & set(offered_tools(provider.requests[0]))


def test_agentic_parse_asks_the_sessions_model(agent, provider, workspace):
    session = session_with(agent, workspace, qavo_code.AgenticParse(), qavo_code.AgenticSearch())
    provider.script(
        {"tool_calls": [{"id": "p1", "name": "agentic_parse", "input": {"path": "notes.md", "query": "When?"}}]},
        {"text": "On Friday."},  # the tool's own question
        {"text": "It ships on Friday."},
    )
    assert session.send("When does it ship?").text == "It ships on Friday."
    tools = offered_tools(provider.requests[0])
    assert "agentic_parse" in tools and "agentic_search" in tools
    question = provider.requests[1]["body"]
    assert "You are a document analysis assistant." in str(question["system"])
    assert "tools" not in question or question["tools"] == []
    assert "The release ships on Friday." in str(question["messages"])
    assert "Query Answer" in tool_result_text(provider.requests[2])
    assert "On Friday." in tool_result_text(provider.requests[2])


def test_a_pdf_without_a_parser_is_refused_not_sent_as_text(agent, provider, workspace):
    # Every byte of this PDF is ASCII: only its signature tells it from text.
    (workspace / "report.pdf").write_text("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n")
    session = session_with(agent, workspace, qavo_code.AgenticParse(), qavo_code.DocumentParserRegistry())
    provider.script(
        {"tool_calls": [{"id": "p1", "name": "agentic_parse", "input": {"path": "report.pdf", "query": "Sum?"}}]},
        {"tool_calls": [{"id": "r1", "name": "read", "input": {"file_path": "report.pdf"}}]},
        {"text": "I cannot read that PDF."},
    )
    assert session.send("Summarise report.pdf").text == "I cannot read that PDF."
    assert len(provider.requests) == 3  # no question about the document went out
    parsed = tool_result_text(provider.requests[1])
    assert "it appears to be a binary file with no registered parser." in parsed
    assert "SessionOptions" not in parsed and "/Catalog" not in parsed
    read = tool_result_text(provider.requests[2])
    assert "it is a PDF file, not text; read shows text files only" in read and "/Catalog" not in read
