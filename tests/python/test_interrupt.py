"""Ctrl-C during a blocking call: the wait notices the signal, cancels its
run and raises KeyboardInterrupt, and the session goes on working.

Each case runs in a child interpreter that sends itself SIGINT once the fake
provider has taken the request of a reply that stalls (the run is then waiting on the model),
so the signal lands on the child's main thread as it would from a terminal."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

CHILD = textwrap.dedent("""
    import os, signal, sys, tempfile, threading, time
    # A host started as a background job inherits SIGINT ignored: take it as a terminal would.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = [{support!r}, {here!r}]
    import qavo_code
    from fake_provider import FakeProvider
    from agent_support import agent_hcl, wait_for

    with FakeProvider() as provider:
        session = qavo_code.Agent.create(agent_hcl(provider.url)).session(tempfile.mkdtemp())
        # A reply head and then nothing: waiting and streamed calls alike hang.
        provider.script({{"raw": [], "stall_after": 0}})

        def interrupt():
            wait_for(lambda: len(provider.requests) == 1, timeout=30)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("not interrupted")
        # The run is over: the next prompt is answered, and the interrupted
        # one left nothing in the history.
        print(session.send("again").text)
        print(len(session.history()))
""")

CALLS = {
    "send": "session.send('hi')",
    "btw": "session.btw('hi')",
    "stream": "for _ in session.stream('hi'): pass",
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_ctrl_c_interrupts_a_blocking_call(call):
    code = CHILD.format(support=str(HERE.parent / "support"), here=str(HERE), call=call)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted", "fake reply to: again", "2"], done.stderr


OPENER_CHILD = textwrap.dedent("""
    import os, signal, sys, tempfile, threading
    # A host started as a background job inherits SIGINT ignored: take it as a terminal would.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = [{support!r}, {here!r}]
    import qavo_code
    from fake_provider import FakeProvider
    from agent_support import agent_hcl, wait_for

    started = os.path.join(tempfile.mkdtemp(), "started")
    # A supervisor that starts and never answers the handshake.
    options = qavo_code.SessionOptions()
    options.vtq_transport = qavo_code.StdioTransport(
        sys.executable, ["-c", f"open({{started!r}}, 'w').close(); import sys; sys.stdin.read()"])

    with FakeProvider() as provider:
        agent = qavo_code.Agent.create(agent_hcl(provider.url))

        def interrupt():
            wait_for(lambda: os.path.exists(started), timeout=30)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        try:
            agent.session(tempfile.mkdtemp(), options)
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("not interrupted")
        print(agent.session(tempfile.mkdtemp()).send("again").text)
""")


def test_ctrl_c_interrupts_a_session_opener():
    code = OPENER_CHILD.format(support=str(HERE.parent / "support"), here=str(HERE))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted", "fake reply to: again"], done.stderr
