#!/usr/bin/env python3
"""What an idle session costs through the Python module: N sessions opened
on one agent against the loopback mock provider, each sent one prompt (the
model calls the tool "read", then answers), then held idle.

Per round, in a fresh interpreter: the resident memory per idle session
beyond the history it holds (the history measured as its JSON text), the
heap in use per session, the CPU per opening (all of the process's threads),
and the descriptors per session. Each send is checked: the answer is the
mock's "done" and the file's text is in the session's history as the tool's
result. Printed as min-max over the rounds.

  PYTHONPATH=build/dev/python python3 bench/session/idle_sessions.py \
      [--count N] [--rounds R] [--override]

--override opens every session with a model override naming the default
provider, as sessions on another model of the same provider are opened.
Goals: at most 16 KB per idle session beyond its history, opening under 50 us.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import harness  # noqa: E402

PAGE = os.sysconf("SC_PAGESIZE")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")
    ]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2
_libc.malloc_trim.argtypes = [ctypes.c_size_t]


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def heap() -> int:
    mi = _libc.mallinfo2()
    return mi.uordblks + mi.hblkhd


def descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def settle() -> None:
    gc.collect()
    _libc.malloc_trim(0)


def agent_hcl(base_url: str) -> str:
    return f"""
default_model = "openai/bench-model"
providers {{
  name = "openai"
  api_key = "sk-bench"
  base_url = "{base_url}"
  models {{
    id = "bench-model"
  }}
  models {{
    id = "other-model"
  }}
}}
"""


def send_once(session, small_text: str) -> int:
    """Sends one prompt; fails unless the tool's output reached the model.
    The history's size as JSON text."""
    answer = session.send("Read the small file, then say done.").text
    if answer != "done":
        raise SystemExit(f"the send did not end as the mock answers: {answer!r}")
    history = session.history()
    text = json.dumps(history)
    if small_text.splitlines()[0] not in text:
        raise SystemExit("the tool's output is not in the session's history: the read did not run")
    return len(text.encode())


def child(args: argparse.Namespace) -> None:
    import qavo_code

    small_text = Path(args.small).read_text()
    agent = qavo_code.Agent.create(agent_hcl(args.base_url))
    model = {"model": "openai/other-model"} if args.override else {}

    def open_one():
        return agent.session(args.workspace, permissive=True, **model)

    # First use (code pages, runtime threads, the first connection) is not
    # charged to the sessions measured.
    for _ in range(3):
        send_once(open_one(), small_text)
    settle()
    rss0, heap0, fd0 = rss(), heap(), descriptors()
    cpu0 = time.process_time()
    held = [open_one() for _ in range(args.count)]
    cpu_open = time.process_time() - cpu0
    history = sum(send_once(s, small_text) for s in held)
    settle()
    n = args.count
    harness.emit(
        {
            "rss_per_session": (rss() - rss0 - history) / n,
            "heap_per_session": (heap() - heap0 - history) / n,
            "history_per_session": history / n,
            "open_cpu_us": cpu_open / n * 1e6,
            "descriptors_per_session": (descriptors() - fd0) / n,
            "sessions": len(held),
        }
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--override", action="store_true")
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--base-url")
    parser.add_argument("--workspace")
    parser.add_argument("--small")
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    with harness.workspace() as (root, small), harness.mock_provider("--read-path", small) as url:
        rounds = []
        for _ in range(args.rounds):
            cmd = [sys.executable, __file__, "--child", "--count", str(args.count), "--base-url", url,
                   "--workspace", root, "--small", small] + (["--override"] if args.override else [])
            proc = subprocess.run(cmd, capture_output=True, text=True)
            if proc.returncode != 0:
                raise SystemExit(f"a round failed: {(proc.stderr.strip().splitlines() or ['no output'])[-1]}")
            rounds.append(json.loads(proc.stdout.strip().splitlines()[-1]))

    def spread(key: str, scale: float = 1.0) -> str:
        values = [r[key] / scale for r in rounds]
        return f"{min(values):.1f}-{max(values):.1f}"

    kind = "with a model override" if args.override else "on the default model"
    print(f"{args.count} idle sessions {kind}, after one send each, {args.rounds} rounds (min-max):")
    worst_rss = max(r["rss_per_session"] for r in rounds) / 1024
    worst_open = max(r["open_cpu_us"] for r in rounds)
    print(f"  RSS per idle session beyond its history: {spread('rss_per_session', 1024)} KiB; "
          f"{harness.goal(worst_rss <= 16)} (<= 16 KB)")
    print(f"  heap per idle session beyond its history: {spread('heap_per_session', 1024)} KiB")
    print(f"  history per session (JSON text): {spread('history_per_session', 1024)} KiB")
    print(f"  CPU per opening: {spread('open_cpu_us')} us; {harness.goal(worst_open < 50)} (< 50 us)")
    print(f"  descriptors per idle session: {spread('descriptors_per_session')}")


if __name__ == "__main__":
    main()
