"""The time of `import <module>` in a fresh interpreter, beside the peers'
packages; the interpreter's own start-up is left out. Median of RUNS
processes each, after one run that warms the file cache. Goal: qavo_code
under 20 ms."""

from __future__ import annotations

import os
import subprocess
import sys

import harness

RUNS = int(os.environ.get("RUNS", "9"))
PROBE = "import time; t = time.perf_counter(); import {0}; print(time.perf_counter() - t)"


def import_ms(module: str) -> dict:
    times = []
    for i in range(RUNS + 1):
        proc = subprocess.run([sys.executable, "-c", PROBE.format(module)], capture_output=True, text=True)
        if proc.returncode != 0:
            return {"error": (proc.stderr.strip().splitlines() or ["no output"])[-1][:200]}
        if i > 0:
            times.append(float(proc.stdout) * 1000)
    return {"ms": harness.median(times)}


def main() -> None:
    results = {module: import_ms(module) for module in harness.IMPLS}
    print(f"import time, median of {RUNS} fresh interpreters:")
    for module, r in results.items():
        if "ms" in r:
            print(f"  import {module:<12} {r['ms']:8.1f} ms")
    harness.describe_failures(results)
    peer, ours = harness.fastest_peer(results, "ms"), results["qavo_code"].get("ms")
    if ours is not None:
        line = f"  ours {ours:.1f} ms; {harness.goal(ours < 20)} (< 20 ms)"
        if peer:
            line += f"; fastest peer ({peer[0]}) / ours {peer[1] / ours:.1f}x"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
