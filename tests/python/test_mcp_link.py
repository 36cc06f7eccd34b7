"""The link to a child-process tool server as a Python program sees it: an
ordered end (a dropped session, the interpreter's exit) is silent."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

from agent_support import agent_hcl, provider  # noqa: F401 - fixture

SDK_SERVER = str(Path(__file__).resolve().parents[1] / "support" / "mcp_sdk_server.py")


def test_dropping_a_session_and_exiting_with_a_stdio_server_log_no_error(provider, tmp_path):  # noqa: F811
    code = textwrap.dedent(f"""
        import gc, logging, sys, qavo_code
        logging.basicConfig(format="%(levelname)s %(message)s", level=logging.DEBUG)
        agent = qavo_code.Agent.create({agent_hcl(provider.url)!r})
        def add(session):
            assert session.add_mcp_server("sdk", command=sys.executable, args=[{SDK_SERVER!r}],
                                          timeout_ms=20000) > 0
        dropped = agent.session({str(tmp_path)!r}, permissive=True)
        add(dropped)
        del dropped
        gc.collect()
        kept = agent.session({str(tmp_path)!r}, permissive=True)
        add(kept)
        print("ready", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ready"
    errors = [line for line in done.stderr.splitlines() if line.startswith("ERROR")]
    assert errors == [], done.stderr
