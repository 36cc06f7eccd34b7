"""Shared pieces of the Agent and Session tests: the loopback fake provider
(tests/support/fake_provider.py) and agents pointed at it by inline HCL."""

from __future__ import annotations

import logging
import os
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import qavo_code  # noqa: E402
from fake_provider import FakeProvider  # noqa: E402


def agent_hcl(base_url: str) -> str:
    return f"""
default_model = "anthropic/fake-model"
providers {{
  name = "anthropic"
  api_key = "sk-test-secret"
  base_url = "{base_url}"
  models {{
    id = "fake-model"
  }}
}}
"""


def make_agent(provider: FakeProvider) -> qavo_code.Agent:
    return qavo_code.Agent.create(agent_hcl(provider.url))


# Fixtures for the test modules that import them: one provider and one
# agent on it per module. conftest.py clears the provider before each test
# that uses it and fails a test that leaves scripted replies unused.
@pytest.fixture(scope="module")
def provider():
    with FakeProvider() as p:
        yield p


@pytest.fixture(scope="module")
def agent(provider):
    return make_agent(provider)


@pytest.fixture
def records():
    """The records the "qavo_code" logger receives during a test, at every
    level it takes; its level is put back afterwards."""
    logger = logging.getLogger("qavo_code")

    class Keep(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.records = []

        def emit(self, record):
            self.records.append(record)

    keep, level = Keep(), logger.level
    logger.addHandler(keep)
    try:
        yield keep.records
    finally:
        logger.removeHandler(keep)
        logger.setLevel(level)


def wait_for(condition, timeout: float = 10.0) -> None:
    """Waits until condition() holds, failing after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.01)


def wait_script_taken(provider: FakeProvider) -> None:
    """Waits until the provider has taken every scripted reply, so a run
    cancelled now cannot take the next test's replies."""

    wait_for(lambda: not provider.pending())


def runtime_thread_names() -> list[str]:
    """The kernel names of this process's threads that belong to the runtime
    ("qavo-code-worker" cut to Linux's 15 bytes)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            names.append(f.read().strip())
    return [n for n in names if n == "qavo-code-worker"[:15]]


def run_in_thread(fn):
    """Starts fn in a thread; returns (thread, box) where box gets "result" or "error"."""
    box: dict = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            box["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t, box


def clear_script(provider: FakeProvider) -> None:
    """Drops scripted replies and recorded requests; conftest.py already does
    this before each test that uses the module's provider."""
    provider.clear()


def send_one_read(session, provider: FakeProvider, path: str) -> str:
    """One prompt whose model reply reads `path` once; the tool result the
    model got back, as text."""
    provider.script(
        {"tool_calls": [{"id": "t1", "name": "read", "input": {"file_path": path}}]},
        {"text": "done"},
    )
    assert session.send("read it").text == "done"
    return str(provider.requests[-1]["body"]["messages"][-1])
