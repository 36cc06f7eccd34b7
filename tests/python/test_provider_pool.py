"""Sessions opened with a model override share the agent's connection pool
for that provider, so idle connections stay bounded however many such
sessions are open."""

from __future__ import annotations

import os

import qavo_code
from agent_support import FakeProvider, provider  # noqa: F401


def two_model_agent(base_url: str) -> qavo_code.Agent:
    return qavo_code.Agent.create(f"""
default_model = "anthropic/fake-model"
providers {{
  name = "anthropic"
  api_key = "sk-test-secret"
  base_url = "{base_url}"
  models {{
    id = "fake-model"
  }}
  models {{
    id = "other-model"
  }}
}}
""")


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_override_sessions_reuse_the_default_sessions_connection(provider: FakeProvider, tmp_path) -> None:
    agent = two_model_agent(provider.url)
    sessions = [agent.session(str(tmp_path))] + [
        agent.session(str(tmp_path), model="anthropic/other-model") for _ in range(3)
    ]
    for i, session in enumerate(sessions):
        provider.script({"text": f"reply {i}"})
        assert session.send(f"prompt {i}").text == f"reply {i}"
    requests = provider.requests
    assert [r["body"]["model"] for r in requests] == ["fake-model"] + ["other-model"] * 3
    # One after the other, every request finds the previous one's idle
    # connection; a send that returns before its transfer has been taken off
    # the connection may leave it busy for the next one, so a second
    # connection is allowed. A pool per session would open four.
    assert len({r["client_port"] for r in requests}) <= 2


def test_model_command_switches_onto_the_agents_connection(provider: FakeProvider, tmp_path) -> None:
    agent = two_model_agent(provider.url)
    first = agent.session(str(tmp_path))
    provider.script({"text": "before"})
    assert first.send("hi").text == "before"
    switched = agent.session(str(tmp_path))
    switched.send("/model anthropic/other-model")
    provider.script({"text": "after"})
    assert switched.send("hi").text == "after"
    requests = provider.requests
    assert [r["body"]["model"] for r in requests] == ["fake-model", "other-model"]
    # A client of its own would open a pool of its own, and so a new connection.
    assert len({r["client_port"] for r in requests}) == 1


def test_many_override_sessions_keep_descriptors_bounded(provider: FakeProvider, tmp_path) -> None:
    agent = two_model_agent(provider.url)
    before = open_descriptors()
    sessions = []
    for _ in range(40):
        session = agent.session(str(tmp_path), model="anthropic/other-model")
        provider.script({"text": "ok"})
        assert session.send("hi").text == "ok"
        sessions.append(session)
    # Each session holding connections of its own would hold about 40 here.
    assert open_descriptors() - before < 10
    assert len(sessions) == 40


def test_override_sessions_share_a_client_only_with_the_same_settings(provider: FakeProvider, tmp_path) -> None:
    agent = two_model_agent(provider.url)

    def opened(temperature: float | None) -> qavo_code.Session:
        options = qavo_code.SessionOptions()
        options.model = "anthropic/other-model"
        if temperature is not None:
            options.temperature = temperature
        return agent.session(str(tmp_path), options=options)

    temperatures = [0.25, 0.75, 0.25, None]
    sessions = [opened(t) for t in temperatures]
    for i, session in enumerate(sessions):
        provider.script({"text": f"reply {i}"})
        assert session.send(f"prompt {i}").text == f"reply {i}"
    # Each request carries its own session's settings, whoever shares a client.
    bodies = [r["body"] for r in provider.requests]
    assert [b.get("temperature") for b in bodies[:3]] == temperatures[:3]
    assert all(b["model"] == "other-model" for b in bodies)
    # With every session that used it gone, an override still opens.
    del sessions
    again = opened(0.25)
    provider.script({"text": "again"})
    assert again.send("once more").text == "again"
    assert provider.requests[-1]["body"].get("temperature") == 0.25
