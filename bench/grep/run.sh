#!/usr/bin/env bash
# grep and glob over a tree of tens of thousands of files, beside ripgrep
# and fd on the same tree and queries, each with one thread and with all
# threads, ours and the reference taking turns round by round (medians, and
# the min–max of the rounds' ratios). Ours runs with one thread when it may
# use one CPU only, so the one-thread runs of all three are pinned to the
# first CPU this script may use; "all threads" are the CPUs it may use (run
# it pinned, as `taskset -c 0,1`, so that every tool gets the same ones).
#   BUILD=<build dir> [TREE=<dir>] [COPIES=<n>] bench/grep/run.sh
set -euo pipefail
DRIVER="$BUILD/bench/grep/bench_search_tools"
TREE="${TREE:-$BUILD/bench-tree}"
COPIES="${COPIES:-24}"

# The references (ripgrep, fd) and the tree.
source "$(dirname "$0")/tree.sh"
echo "tree: $(find "$TREE" -type f -not -path '*/.git/*' | wc -l) files under $TREE"

python3 - "$DRIVER" "$TREE" <<'PY'
import json, os, statistics, subprocess, sys, time

driver, tree = sys.argv[1], sys.argv[2]
cpus = sorted(os.sched_getaffinity(0))
one = ["taskset", "-c", str(cpus[0])]  # one thread: ours sees one CPU; rg and fd are told -j1 too
print(f"one thread: CPU {cpus[0]}; all threads: {len(cpus)} CPUs ({','.join(map(str, cpus))})")

def once(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start

# Ours and the reference in turn, so that both meet the same load: the
# medians and the spread (min–max) of the rounds' ratios.
def timed(ours_cmd, ref_cmd, runs=5):
    once(ours_cmd), once(ref_cmd)  # warm the caches
    rounds = [(once(ours_cmd), once(ref_cmd)) for _ in range(runs)]
    ratios = [t / r for t, r in rounds]
    return statistics.median(t for t, _ in rounds), statistics.median(r for _, r in rounds), min(ratios), max(ratios)

def ours(tool, args):
    return [driver, tool, tree, json.dumps(args)]

def summary(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True).stdout.strip().splitlines()
    return out[-1] if out else ""

def row(name, ours_cmd, ref1_cmd, ref_cmd):
    t1, r1, lo1, hi1 = timed(one + ours_cmd, one + ref1_cmd)
    t, r, lo, hi = timed(ours_cmd, ref_cmd)
    print(f"{name:<18} {t1*1000:7.0f}ms {r1*1000:7.0f}ms {t1/r1:6.2f} {lo1:5.2f}–{hi1:<5.2f}"
          f"   {t*1000:7.0f}ms {r*1000:7.0f}ms {t/r:6.2f} {lo:5.2f}–{hi:<5.2f}")

greps = [
    ("literal", {"pattern": "FIXME"}, ["FIXME"]),
    ("case-insensitive", {"pattern": "Cpp_Lib_Ranges", "-i": True}, ["-i", "Cpp_Lib_Ranges"]),
    ("regex", {"pattern": r"unique_ptr<\w+>"}, [r"unique_ptr<\w+>"]),
    ("file filter", {"pattern": "PyObject_GC", "glob": "*.{h,hpp}"}, ["-g", "*.{h,hpp}", "PyObject_GC"]),
    ("no match", {"pattern": "qavo_never_there"}, ["qavo_never_there"]),
]
print(f"{'grep query':<18} {'ours -j1':>9} {'rg -j1':>9} {'ratio':>6} {'rounds':>11}   {'ours':>9} {'rg':>9} {'ratio':>6} {'rounds':>11}")
for name, args, rg_args in greps:
    rg = ["rg", "--hidden", "--no-heading", "-n"] + rg_args + [tree]
    row(name, ours("grep", args), ["rg", "-j1"] + rg[1:], rg)
    print(f"{'':<18} ours: {summary(ours('grep', args))}; rg: "
          f"{len(subprocess.run(rg, capture_output=True, text=True).stdout.splitlines())} lines")

globs = [
    ("all headers", {"pattern": "**/*.h"}, ["-g", "*.h", tree]),
    ("one directory", {"pattern": "copy1/c++/*/bits/*.h"}, ["-p", "-g", "**/copy1/c++/*/bits/*.h", tree]),
]
print()
print(f"{'glob query':<18} {'ours -j1':>9} {'fd -j1':>9} {'ratio':>6} {'rounds':>11}   {'ours':>9} {'fd':>9} {'ratio':>6} {'rounds':>11}")
for name, args, fd_args in globs:
    fd = ["fdfind", "-u", "-L"] + fd_args
    row(name, ours("glob", args), ["fdfind", "-j1"] + fd[1:], fd)
    print(f"{'':<18} ours: {summary(ours('glob', args))}; fd: "
          f"{len(subprocess.run(fd, capture_output=True, text=True).stdout.splitlines())} paths")
PY
