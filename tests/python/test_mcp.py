"""Live tool servers from Python: a real SDK server over stdio added to a
session, called by a scripted model, listed and removed; servers named in
the agent's configuration; refresh_mcp_tools; the /mcp and /tools texts."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

import qavo_code
from agent_support import agent_hcl, clear_script, provider, wait_for  # noqa: F401 - fixture

SDK_SERVER = str(Path(__file__).resolve().parents[1] / "support" / "mcp_sdk_server.py")
LOWLEVEL = str(Path(__file__).resolve().parents[1] / "support" / "mcp_sdk_lowlevel_server.py")
SDK_TOOLS = {"echo", "image", "fail", "slow", "env", "quit"}
# Every request to a server is bounded; a hung server fails the test.
TIMEOUT_MS = 20000


def sdk_server_hcl(name: str) -> str:
    return f"""
mcp_servers {{
  name = "{name}"
  transport = {{
    type = "stdio"
    command = {json.dumps(sys.executable)}
    args = [{json.dumps(SDK_SERVER)}]
  }}
  tool_timeout_secs = 20
}}
"""


def add_sdk(session, name: str = "sdk") -> int:
    return session.add_mcp_server(name, command=sys.executable, args=[SDK_SERVER], timeout_ms=TIMEOUT_MS)


def mcp_names(session, server: str) -> set[str]:
    prefix = f"mcp__{server}__"
    return {n[len(prefix):] for n in session.tool_names() if n.startswith(prefix)}


@pytest.fixture
def agent(provider):  # noqa: F811
    return qavo_code.Agent.create(agent_hcl(provider.url))


def test_live_server_added_called_listed_and_removed(agent, provider, tmp_path):  # noqa: F811
    clear_script(provider)
    session = agent.session(str(tmp_path), permissive=True)
    assert session.mcp_status() == {}
    assert session.send("/mcp").text == "No MCP servers connected."

    assert add_sdk(session) == len(SDK_TOOLS)
    assert mcp_names(session, "sdk") == SDK_TOOLS
    assert session.mcp_status() == {"sdk": {"connected": True, "tool_count": len(SDK_TOOLS), "error": None}}

    # The model of this session is offered the server's tools and calls one;
    # its answer reaches the model as the tool result.
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "mcp__sdk__echo", "input": {"text": "ping"}}]},
        {"text": "the server said it"},
    )
    assert session.send("use the server").text == "the server said it"
    first, second = provider.requests[-2:]
    assert "mcp__sdk__echo" in {t["name"] for t in first["body"]["tools"]}
    assert "echo: ping" in json.dumps(second["body"]["messages"][-1])

    mcp_text = session.send("/mcp").text
    assert mcp_text.startswith(f"MCP: 1 server(s), {len(SDK_TOOLS)} tool(s)\n")
    assert f"\n  sdk ({len(SDK_TOOLS)} tools)" in mcp_text and "\n    \u2022 echo" in mcp_text
    tools_text = session.send("/tools").text
    assert f"\nMCP ({len(SDK_TOOLS)}):\n" in tools_text and "\u2022 mcp__sdk__echo" in tools_text

    session.remove_mcp_server("sdk")
    assert mcp_names(session, "sdk") == set()
    assert session.mcp_status() == {"sdk": {"connected": False, "tool_count": 0, "error": None}}
    assert "mcp__sdk__echo" not in session.send("/tools").text
    # A server never added, or already removed, is no error.
    session.remove_mcp_server("sdk")
    session.remove_mcp_server("never-added")


def test_removing_a_server_leaves_one_whose_name_it_begins(agent, tmp_path):
    session = agent.session(str(tmp_path))
    add_sdk(session, "a")
    add_sdk(session, "ab")
    session.remove_mcp_server("a")
    assert mcp_names(session, "a") == set()
    assert mcp_names(session, "ab") == SDK_TOOLS
    assert session.mcp_status()["ab"]["connected"] is True
    session.remove_mcp_server("ab")


def test_failed_connect_is_raised_and_listed(agent, tmp_path):
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server("gone", command=str(tmp_path / "no-such-server"), timeout_ms=TIMEOUT_MS)
    assert str(err.value).startswith("add_mcp_server failed: Tool error: gone: Failed to connect MCP server: ")
    status = session.mcp_status()["gone"]
    assert status["connected"] is False and status["tool_count"] == 0
    assert status["error"] and status["error"] in str(err.value)
    assert mcp_names(session, "gone") == set()


@pytest.mark.parametrize("transport", ["http", "streamable-http"])
def test_secrets_stay_out_of_errors_and_status(agent, tmp_path, transport):
    # Nothing listens on port 1 of loopback: the connect fails at once.
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server(
            "web",
            transport=transport,
            url="http://alice:pa55word@127.0.0.1:1/mcp",
            headers={"Authorization": "Bearer tok-98765"},
            timeout_ms=TIMEOUT_MS,
        )
    texts = [str(err.value), repr(session.mcp_status())]
    for text in texts:
        for secret in ("pa55word", "alice", "tok-98765"):
            assert secret not in text, text


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "'command' is required for stdio transport"),
        ({"transport": "http"}, "'url' is required for http transport"),
        ({"transport": "streamable-http"}, "'url' is required for streamable-http transport"),
        ({"transport": "streamable_http"}, "'url' is required for streamable-http transport"),
        ({"transport": "sse", "url": "http://127.0.0.1:1/"},
         "Unknown transport 'sse'. Use 'stdio', 'http', or 'streamable-http'"),
    ],
)
def test_argument_errors_register_nothing(agent, tmp_path, kwargs, message):
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server("x", **kwargs)
    assert str(err.value) == message
    assert session.mcp_status() == {}


def test_configured_server_is_offered_to_sessions_and_refresh(provider, tmp_path):  # noqa: F811
    clear_script(provider)
    agent = qavo_code.Agent.create(agent_hcl(provider.url) + sdk_server_hcl("cfg"))
    first = agent.session(str(tmp_path), permissive=True)
    assert mcp_names(first, "cfg") == SDK_TOOLS
    assert first.mcp_status()["cfg"] == {"connected": True, "tool_count": len(SDK_TOOLS), "error": None}

    provider.script(
        {"tool_calls": [{"id": "t1", "name": "mcp__cfg__echo", "input": {"text": "from config"}}]},
        {"text": "ok"},
    )
    assert first.send("go").text == "ok"
    assert "echo: from config" in json.dumps(provider.requests[-1]["body"]["messages"][-1])

    # A server added live beside a configured one is for every session too,
    # and a refresh keeps it so.
    before = agent.session(str(tmp_path))
    add_sdk(first, "live")
    assert before.mcp_status()["live"]["connected"] is True
    assert mcp_names(before, "live") == SDK_TOOLS
    assert agent.refresh_mcp_tools() is None
    after = agent.session(str(tmp_path))
    assert mcp_names(after, "live") == SDK_TOOLS
    assert mcp_names(before, "live") == SDK_TOOLS
    first.remove_mcp_server("live")
    assert mcp_names(before, "live") == mcp_names(after, "live") == set()


def test_a_live_server_is_for_every_session(agent, provider, tmp_path):  # noqa: F811
    clear_script(provider)
    adder = agent.session(str(tmp_path), permissive=True)
    other = agent.session(str(tmp_path), permissive=True)
    add_sdk(adder, "live")
    later = agent.session(str(tmp_path), permissive=True)
    connected = {"live": {"connected": True, "tool_count": len(SDK_TOOLS), "error": None}}
    for session in (adder, other, later):
        assert session.mcp_status() == connected
        assert mcp_names(session, "live") == SDK_TOOLS

    # Another session's model is offered the tools and its call reaches the server.
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "mcp__live__echo", "input": {"text": "from other"}}]},
        {"text": "done"},
    )
    assert other.send("use it").text == "done"
    first, second = provider.requests[-2:]
    assert "mcp__live__echo" in {t["name"] for t in first["body"]["tools"]}
    assert "echo: from other" in json.dumps(second["body"]["messages"][-1])

    # Removed in any session, it leaves every session's offer.
    later.remove_mcp_server("live")
    for session in (adder, other, later):
        assert mcp_names(session, "live") == set()
        assert session.mcp_status()["live"]["connected"] is False


def test_the_agent_adds_lists_and_removes_servers(agent, tmp_path):
    open_before = agent.session(str(tmp_path))
    assert agent.mcp_status() == {}
    added = agent.add_mcp_server("a", command=sys.executable, args=[SDK_SERVER], timeout_ms=TIMEOUT_MS)
    assert added == len(SDK_TOOLS)
    assert agent.mcp_status() == {"a": {"connected": True, "tool_count": len(SDK_TOOLS), "error": None}}
    opened_after = agent.session(str(tmp_path))
    for session in (open_before, opened_after):
        assert session.mcp_status() == agent.mcp_status()
        assert mcp_names(session, "a") == SDK_TOOLS

    # The session's argument checks and failures, with the same texts.
    with pytest.raises(RuntimeError, match="^'command' is required for stdio transport$"):
        agent.add_mcp_server("x")
    with pytest.raises(RuntimeError, match="^add_mcp_server failed: Tool error: gone: Failed to connect"):
        agent.add_mcp_server("gone", command=str(tmp_path / "no-such-server"), timeout_ms=TIMEOUT_MS)
    assert agent.mcp_status()["gone"]["connected"] is False

    agent.remove_mcp_server("a")
    agent.remove_mcp_server("never-added")
    assert agent.mcp_status()["a"] == {"connected": False, "tool_count": 0, "error": None}
    assert mcp_names(open_before, "a") == mcp_names(opened_after, "a") == set()


def test_refresh_without_configured_servers_does_nothing(agent, tmp_path):
    assert agent.refresh_mcp_tools() is None
    assert mcp_names(agent.session(str(tmp_path)), "sdk") == set()


def test_a_result_of_structured_content_alone_reaches_the_model_as_json(agent, provider, tmp_path):  # noqa: F811
    clear_script(provider)
    session = agent.session(str(tmp_path), permissive=True)
    session.add_mcp_server("low", command=sys.executable, args=[LOWLEVEL, "structured"], timeout_ms=TIMEOUT_MS)
    assert session.tool("mcp__low__structured", {}).output == '{"a":null,"b":[1,"x"]}'
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "mcp__low__structured", "input": {}}]},
        {"text": "read it"},
    )
    assert session.send("structured").text == "read it"
    assert '{\\"a\\":null,\\"b\\":[1,\\"x\\"]}' in json.dumps(provider.requests[-1]["body"]["messages"][-1])


def test_a_call_to_a_server_that_exited_says_so(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    other = agent.session(str(tmp_path), permissive=True)
    add_sdk(session)
    session.tool("mcp__sdk__quit", {})
    wait_for(lambda: session.mcp_status()["sdk"]["error"] is not None, timeout=15)
    stopped = "MCP server 'sdk' stopped: exited with status 3"
    assert session.mcp_status()["sdk"]["error"] == stopped
    for s in (session, other):
        wait_for(lambda s=s: mcp_names(s, "sdk") == set(), timeout=15)
        gone = s.tool("mcp__sdk__echo", {"text": "x"})
        assert (gone.exit_code, gone.output) == (1, f"MCP tool error: {stopped}")
    assert session.tool("mcp__nope__echo", {}).output == "Unknown tool: mcp__nope__echo"
