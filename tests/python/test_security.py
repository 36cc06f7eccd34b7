"""A session asked for the default security provider: its tool outputs go
back to the model redacted and its replies come back redacted; without the
marker nothing is changed."""

import qavo_code
from agent_support import agent, provider  # noqa: F401 - fixtures
from qavo_code import DefaultSecurityProvider, SessionOptions

convert = qavo_code._binding_selfcheck_options


def secure_options() -> SessionOptions:
    opts = SessionOptions()
    opts.security_provider = DefaultSecurityProvider()
    return opts


def test_the_marker_installs_a_provider():
    assert convert(secure_options())["security_provider"] is True
    assert convert(SessionOptions())["security_provider"] is False
    assert repr(DefaultSecurityProvider()) == "DefaultSecurityProvider()"


def run_reading_secrets(agent, provider, tmp_path, opts):
    (tmp_path / "secrets.txt").write_text("card 4111111111111111, mail ops@example.com\n")
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": str(tmp_path / "secrets.txt")}}]},
        {"text": "The SSN is 123-45-6789."},
    )
    result = agent.session(str(tmp_path), opts, permissive=True).send("What is in secrets.txt?")
    return result.text, str(provider.requests[-1]["body"]["messages"][-1])


def test_tool_output_and_reply_are_redacted(agent, provider, tmp_path):
    reply, tool_result = run_reading_secrets(agent, provider, tmp_path, secure_options())
    assert reply == "The SSN is [REDACTED:SSN]."
    assert "[REDACTED:CC]" in tool_result and "[REDACTED:EMAIL]" in tool_result
    assert "4111" not in tool_result and "ops@example.com" not in tool_result


def test_without_the_marker_nothing_is_redacted(agent, provider, tmp_path):
    reply, tool_result = run_reading_secrets(agent, provider, tmp_path, SessionOptions())
    assert reply == "The SSN is 123-45-6789."
    assert "4111111111111111" in tool_result
