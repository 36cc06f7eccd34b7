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


def mark() -> tuple[float, int]:
    """This process's CPU time and context switches now."""
    return cpu(), switches()


def summary(single: list[float], batch_times: list[float], batch_lat: list[float],
            single_span: tuple[tuple[float, int], tuple[float, int]],
            batch_span: tuple[tuple[float, int], tuple[float, int]]) -> dict:
    """The figures every client reports, in microseconds: `single` holds one
    call's latencies, `batch_times` the time of each batch of IN_FLIGHT calls
    and `batch_lat` their calls' latencies; a span is the marks before and
    after its part was run."""
    us = 1e6
    calls, in_flight = len(single), len(batch_times) * IN_FLIGHT
    (c0, s0), (c1, s1) = single_span
    (c2, s2), (c3, s3) = batch_span
    return {
        "p50": pct(single, 0.5) * us,
        "p99": pct(single, 0.99) * us,
        "cpu": (c1 - c0) / calls * us,
        "batch_p50": pct(batch_times, 0.5) * us,
        "batch_p99": pct(batch_times, 0.99) * us,
        "in_flight_p50": pct(batch_lat, 0.5) * us,
        "in_flight_p99": pct(batch_lat, 0.99) * us,
        "in_flight_cpu": (c3 - c2) / in_flight * us,
        "csw": (s1 - s0) / calls,
        "in_flight_csw": (s3 - s2) / in_flight,
    }
