"""What the Python clients of this benchmark (sdk_client.py, floor_client.py,
py_client.py) measure alike: the calls in flight, the warm-up, and this
process's CPU time and context switches (a stdio server is a child, not
counted)."""

from __future__ import annotations

import resource

IN_FLIGHT = 32
WARMUP = 100


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def switches() -> int:
    # Context switches of every thread of this process, as the C++ driver counts them.
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_nvcsw + r.ru_nivcsw


def pct(xs: list[float], p: float) -> float:
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]
