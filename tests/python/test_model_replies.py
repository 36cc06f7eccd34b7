"""How a session meets the model provider's harder answers: refusals, refused
requests, dropped connections, a stream gone silent and settings the
provider would refuse, all against the loopback fake provider."""

from __future__ import annotations

import pytest

import qavo_code
from agent_support import FakeProvider, agent_hcl


def hcl_with(base_url: str, top: str = "", model: str = "") -> str:
    """The fake provider's agent with extra top-level and model settings."""
    return top + "\n" + agent_hcl(base_url).replace('id = "fake-model"', 'id = "fake-model"\n' + model)


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


@pytest.fixture
def session(provider, tmp_path):
    return qavo_code.Agent.create(agent_hcl(provider.url)).session(str(tmp_path))


@pytest.mark.parametrize("streamed", [False, True], ids=["send", "stream"])
def test_a_refusal_is_the_answer_and_is_not_pressed(session, provider, streamed):
    # "let me " would look unfinished and be answered with the nudge.
    words = "I can't help with that, but let me point you elsewhere."
    provider.script({"refusal": words}, {"text": "pressed into it"})
    if streamed:
        events = list(session.stream("do the bad thing"))
        assert events[-1].event_type == "end"
        assert events[-1].text == words
    else:
        assert session.send("do the bad thing").text == words
    assert len(provider.requests) == 1
    assert provider.pending() == [{"text": "pressed into it"}]
    provider.clear()


@pytest.mark.parametrize("streamed", [False, True], ids=["send", "stream"])
def test_a_refused_request_is_sent_once(session, provider, streamed):
    provider.script(*[{"status": 401, "body": {"error": {"message": "invalid x-api-key"}}}] * 8)
    if streamed:
        events = list(session.stream("hi"))
        assert events[-1].event_type == "error"
        message = events[-1].error
    else:
        with pytest.raises(Exception) as err:
            session.send("hi")
        message = str(err.value)
    assert len(provider.requests) == 1
    assert message.count("invalid x-api-key") == 1, message
    provider.clear()  # the spare refusals would have answered retries that must not happen


def test_a_reset_connection_is_retried(session, provider):
    provider.script({"reset": True}, {"text": "after the reset"})
    assert session.send("hi").text == "after the reset"
    assert len(provider.requests) == 2


def test_a_silent_stream_is_given_up_and_the_turn_retried(provider, tmp_path):
    agent = qavo_code.Agent.create(hcl_with(provider.url, top="model_idle_timeout_ms = 2000"))
    session = agent.session(str(tmp_path))
    provider.script({"text": "first words, then silence", "stall_after": 2}, {"text": "second try"})
    events = list(session.stream("hi"))
    assert events[-1].event_type == "end"
    assert events[-1].text == "second try"
    assert len(provider.requests) == 2


@pytest.mark.parametrize("budget", [100, 8192], ids=["below 1024", "not below the output limit"])
def test_a_thinking_budget_the_provider_refuses_is_a_config_error(provider, tmp_path, budget):
    source = hcl_with(provider.url, top=f"thinking_budget = {budget}", model="reasoning = true")
    with pytest.raises(Exception, match=f"thinking budget {budget}"):
        qavo_code.Agent.create(source)
    # A session's own model and budget are checked when it opens.
    agent = qavo_code.Agent.create(hcl_with(provider.url, model="reasoning = true"))
    options = qavo_code.SessionOptions()
    options.model, options.thinking_budget = "anthropic/fake-model", budget
    with pytest.raises(Exception, match=f"thinking budget {budget}"):
        agent.session(str(tmp_path), options)
    assert provider.requests == []
