"""The time of `import <module>` in a fresh interpreter (its own start-up
left out), beside an empty C extension and an empty C++ extension that this
script builds into a temporary directory with the system's compilers, and
beside the peers' packages when they are installed. Each round measures
every module once, as the median of RUNS fresh interpreters after one that
warms the file cache; a figure is the min-max over ROUNDS rounds, and the
ratio to the empty extension is taken within each round.

Goal: `import qavo_code` at most 10x an empty extension (median round),
shown against both: the C one is the bare floor of an extension import, the
C++ one adds what loading the C++ runtime costs any extension written in
C++ (see NOTES.md)."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import harness

RUNS = int(os.environ.get("RUNS", "9"))
GOAL = 10.0
# The probe says what it loaded, so a figure always comes from a real
# import: the module's name, and whether the import brought in logging.
PROBE = (
    "import sys, time; t = time.perf_counter(); import {0} as m; d = time.perf_counter() - t; "
    "assert m.__name__ == '{0}'; assert '{0}' != 'qavo_code' or hasattr(m, 'Agent'); "
    "print(d, 'logging' in sys.modules)"
)
EMPTY_SOURCE = """#include <Python.h>
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "%s", NULL, -1, NULL};
PyMODINIT_FUNC PyInit_%s(void) { return PyModule_Create(&def); }
"""
# (module, compiler, source suffix): the C++ one links the C++ runtime as
# every C++ extension does. CC and CXX name other compilers.
REFERENCES = [
    ("empty_c_ext", os.environ.get("CC", "cc"), ".c"),
    ("empty_cxx_ext", os.environ.get("CXX", "c++"), ".cpp"),
]


def build_references(where: Path) -> list[str]:
    include = sysconfig.get_paths()["include"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = []
    for name, compiler, ext in REFERENCES:
        source = where / f"{name}{ext}"
        source.write_text(EMPTY_SOURCE % (name, name))
        extra = ["-Wl,--no-as-needed", "-lstdc++"] if ext == ".cpp" else []
        cmd = [compiler, "-O2", "-shared", "-fPIC", f"-I{include}", str(source), "-o", str(where / f"{name}{suffix}")]
        done = subprocess.run(cmd + extra, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"  {name}: did not build ({(done.stderr.strip().splitlines() or ['?'])[-1][:200]})")
            continue
        built.append(name)
    return built


def import_ms(module: str, env: dict[str, str]) -> dict:
    """The median import time of `module` over RUNS fresh interpreters, and
    whether any of them imported logging."""
    times, logging_seen = [], False
    for i in range(RUNS + 1):
        proc = subprocess.run([sys.executable, "-c", PROBE.format(module)], capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            return {"error": (proc.stderr.strip().splitlines() or ["no output"])[-1][:200]}
        seconds, logging = proc.stdout.split()
        if i > 0:
            times.append(float(seconds) * 1000)
            logging_seen |= logging == "True"
    return {"ms": harness.median(times), "logging": logging_seen}


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="qavo-import-") as tmp:
        refs = build_references(Path(tmp))
        env = dict(os.environ)
        # The references' directory first, as the module's own is.
        env["PYTHONPATH"] = os.pathsep.join(p for p in (tmp, env.get("PYTHONPATH")) if p)
        modules = refs + harness.IMPLS
        rounds: list[dict[str, dict]] = []
        for _ in range(harness.ROUNDS):
            rounds.append({m: import_ms(m, env) for m in modules})

    print(f"import time, {harness.ROUNDS} rounds of the median of {RUNS} fresh interpreters (min-max ms):")
    failed = {}
    for module in modules:
        bad = [r[module] for r in rounds if "error" in r[module]]
        if bad:
            failed[module] = bad[0]
            continue
        ms = [r[module]["ms"] for r in rounds]
        note = "  (imports logging)" if any(r[module]["logging"] for r in rounds) else ""
        print(f"  import {module:<14} {harness.spread((min(ms), max(ms)), 7, 2)} ms{note}")
    harness.describe_failures(failed)
    if "qavo_code" in failed:
        return 1
    for ref in refs:
        ratios = sorted(r["qavo_code"]["ms"] / r[ref]["ms"] for r in rounds)
        median = harness.median(ratios)
        print(
            f"  qavo_code / {ref}: {ratios[0]:.1f}-{ratios[-1]:.1f}x (median {median:.1f}x); "
            f"{harness.goal(median <= GOAL)} (<= {GOAL:.0f}x)"
        )
    for peer in harness.PEERS:
        if peer not in failed:
            ratios = sorted(r[peer]["ms"] / r["qavo_code"]["ms"] for r in rounds)
            print(f"  {peer} / qavo_code: {ratios[0]:.1f}-{ratios[-1]:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
