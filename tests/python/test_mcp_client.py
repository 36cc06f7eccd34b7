"""Tool servers kept usable through a session's life, from Python: tools a
server adds (announced, or found by refresh_mcp_tools), block kinds the
client does not model, a server killed under the session, and removal and
replacement seen by every session of the agent."""

from __future__ import annotations

import json
import os
import signal
import sys
from pathlib import Path

import pytest

import qavo_code
from agent_support import agent_hcl, clear_script, provider, wait_for  # noqa: F401 - fixture

SUPPORT = Path(__file__).resolve().parents[1] / "support"
LOWLEVEL = str(SUPPORT / "mcp_sdk_lowlevel_server.py")
SDK_SERVER = str(SUPPORT / "mcp_sdk_server.py")
TIMEOUT_MS = 20000
LISTED = {f"a{i}" for i in range(7)} | {"grow", "blocks", "big", "pid"}


def mcp_names(session, server: str) -> set[str]:
    prefix = f"mcp__{server}__"
    return {n[len(prefix):] for n in session.tool_names() if n.startswith(prefix)}


def offered(request: dict) -> set[str]:
    return {t["name"] for t in request["body"].get("tools", [])}


def add_lowlevel(session, name: str = "low", *args: str) -> int:
    return session.add_mcp_server(name, command=sys.executable, args=[LOWLEVEL, *args], timeout_ms=TIMEOUT_MS)


def configured(name: str, script: str, *args: str) -> str:
    argv = ", ".join(json.dumps(a) for a in [script, *args])
    return f"""
mcp_servers {{
  name = "{name}"
  transport = {{
    type = "stdio"
    command = {json.dumps(sys.executable)}
    args = [{argv}]
  }}
  tool_timeout_secs = 20
}}
"""


@pytest.fixture
def agent(provider):  # noqa: F811
    return qavo_code.Agent.create(agent_hcl(provider.url))


def test_every_page_is_offered_and_an_announced_tool_is_offered_in_the_same_run(agent, provider, tmp_path):  # noqa: F811
    clear_script(provider)
    session = agent.session(str(tmp_path), permissive=True)
    assert add_lowlevel(session) == len(LISTED)
    assert mcp_names(session, "low") == LISTED
    # The model grows the server, then calls the new tool in the same run.
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "mcp__low__grow", "input": {}}]},
        {"tool_calls": [{"id": "t2", "name": "mcp__low__grown", "input": {}}]},
        {"text": "done"},
    )
    assert session.send("grow it").text == "done"
    before, after_grow, after_grown = (offered(r) for r in provider.requests[-3:])
    assert "mcp__low__grown" not in before
    # The server announced it before its answer came: the run's next model
    # call already offers it.
    assert "mcp__low__grown" in after_grow and "mcp__low__grown" in after_grown
    assert "called grown" in json.dumps(provider.requests[-1]["body"]["messages"][-1])
    assert mcp_names(session, "low") == LISTED | {"grown"}
    provider.script({"text": "seen"})
    assert session.send("again").text == "seen"
    assert "mcp__low__grown" in offered(provider.requests[-1])


def test_refresh_asks_every_connected_server_again(provider, tmp_path):  # noqa: F811
    # "quiet": the server adds its tool without announcing it.
    agent = qavo_code.Agent.create(agent_hcl(provider.url) + configured("low", LOWLEVEL, "quiet"))
    session = agent.session(str(tmp_path))
    session.tool("mcp__low__grow", {})
    assert "grown" not in mcp_names(session, "low")
    assert agent.refresh_mcp_tools() is None
    assert "grown" in mcp_names(session, "low")
    assert session.mcp_status()["low"]["tool_count"] == len(LISTED) + 1
    assert "grown" in mcp_names(agent.session(str(tmp_path)), "low")


def test_blocks_the_client_does_not_model_become_notes(agent, tmp_path):
    session = agent.session(str(tmp_path))
    add_lowlevel(session)
    result = session.tool("mcp__low__blocks", {})
    assert result.output == "before\n[Resource link: report <file:///tmp/report.txt>]\n[Audio: audio/wav]\nafter"


def test_a_killed_server_is_withdrawn_and_says_why(agent, tmp_path):
    session = agent.session(str(tmp_path))
    other = agent.session(str(tmp_path))
    add_lowlevel(session)
    pid = int(session.tool("mcp__low__pid", {}).output)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: session.mcp_status()["low"]["error"] is not None, timeout=15)
    assert session.mcp_status()["low"] == {
        "connected": False,
        "tool_count": 0,
        "error": "MCP server 'low' stopped: killed by signal 9",
    }
    assert mcp_names(session, "low") == mcp_names(other, "low") == set()
    # Reaped at once: no zombie is left.
    wait_for(lambda: not Path(f"/proc/{pid}").exists(), timeout=15)
    # Added again, it is offered again, in every session.
    assert add_lowlevel(session) == len(LISTED)
    assert mcp_names(session, "low") == mcp_names(other, "low") == LISTED


def test_removal_and_replacement_reach_every_session(provider, tmp_path):  # noqa: F811
    agent = qavo_code.Agent.create(agent_hcl(provider.url) + configured("cfg", SDK_SERVER))
    first = agent.session(str(tmp_path))
    second = agent.session(str(tmp_path))
    assert "image" in mcp_names(second, "cfg")
    first.remove_mcp_server("cfg")
    assert mcp_names(first, "cfg") == set()
    assert mcp_names(second, "cfg") == set()
    # Another server under the same name: its tools, and none of the old.
    add_lowlevel(first, "cfg")
    assert mcp_names(first, "cfg") == LISTED
    assert mcp_names(second, "cfg") == LISTED
    result = second.tool("mcp__cfg__a3", {})
    assert result.output == "called a3"


def test_names_refused_before_connecting(agent, tmp_path):
    session = agent.session(str(tmp_path))
    with pytest.raises(ValueError, match="embedded null character"):
        session.add_mcp_server("a\0b", command=sys.executable, args=[LOWLEVEL])
    with pytest.raises(ValueError, match="embedded null character"):
        session.add_mcp_server("ok", command=sys.executable, args=[LOWLEVEL], env={"K": "v\0w"})
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server("a__b", command=sys.executable, args=[LOWLEVEL])
    assert str(err.value) == 'add_mcp_server failed: Tool error: a__b: MCP server name must not contain "__": a__b'
    assert session.mcp_status() == {}


def test_tool_names_the_providers_refuse_are_skipped(agent, tmp_path):
    session = agent.session(str(tmp_path))
    assert add_lowlevel(session, "low", "bad_names") == len(LISTED)
    assert mcp_names(session, "low") == LISTED


def test_timeout_ms_is_kept_in_milliseconds_and_does_not_bound_connecting(agent, tmp_path):
    session = agent.session(str(tmp_path))
    # Far shorter than the SDK server's start: connecting has a limit of its own.
    assert session.add_mcp_server("sdk", command=sys.executable, args=[SDK_SERVER], timeout_ms=300) == 6
    assert session.mcp_status()["sdk"]["connected"]
    result = session.tool("mcp__sdk__slow", {"seconds": 600})
    assert "MCP request timed out after 300ms" in result.output
    assert session.tool("mcp__sdk__echo", {"text": "on"}).output == "echo: on"
