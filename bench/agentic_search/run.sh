#!/usr/bin/env bash
# agentic_search over the grep benchmark's tree, beside ripgrep searching
# the same keywords (literal, ignoring case, hidden files included, ignore
# files honoured), both with all the threads this script may use. Ours also
# ranks the files and cuts their lines; ripgrep only prints the lines. Each
# query runs several rounds, ours and ripgrep's taking turns so that both
# meet the same load; the spreads are min–max, of the times and of the
# ratios of the rounds, beside the ratio of the medians. A round that finds
# nothing fails the benchmark.
#   BUILD=<build dir> [TREE=<dir>] [COPIES=<n>] [ROUNDS=<n>] bench/agentic_search/run.sh
set -euo pipefail
DRIVER="$BUILD/bench/grep/bench_search_tools"
TREE="${TREE:-$BUILD/bench-tree}"
COPIES="${COPIES:-24}"
ROUNDS="${ROUNDS:-7}"

source "$(dirname "$0")/../grep/tree.sh"
echo "tree: $(find "$TREE" -type f -not -path '*/.git/*' | wc -l) files under $TREE"

python3 - "$DRIVER" "$TREE" "$ROUNDS" <<'PY'
import json, os, re, resource, statistics, subprocess, sys, time

driver, tree, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
print(f"all threads: {len(os.sched_getaffinity(0))} CPUs; {rounds} rounds")

# The wall time of one run, and its processor time (user and system, all
# threads), which a machine that others load as well disturbs less.
def run(cmd, check):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True, check=False).stdout
    took = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if not check(out):
        sys.exit(f"no results from {cmd[:2]}: {out[:200]!r}")
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return took, cpu

# Rounds of the two commands in turn, after one each to warm the caches.
def interleaved(ours, ref, check_ours, check_ref):
    run(ours, check_ours), run(ref, check_ref)
    return list(zip(*[(run(ours, check_ours), run(ref, check_ref)) for _ in range(rounds)]))

def found_files(out):
    m = re.match(r"Found (\d+) file\(s\)", out)
    return m is not None and int(m.group(1)) > 0

# The keywords the tool searched for, from its metadata.
def keywords_of(query):
    run = subprocess.run([driver, "agentic_search", tree, json.dumps({"query": query})],
                         capture_output=True, text=True)
    return json.loads(run.stderr.strip().splitlines()[-1])["keywords"]

queries = [
    "unique_ptr allocator traits",
    "how does PyObject_GC_Track work",
    "Py_DECREF reference count",
    "basic_string find_first_of",
]
spread = lambda ts: f"{min(ts)*1000:5.0f}–{max(ts)*1000:<5.0f}ms"
median_ratio = lambda a, b: statistics.median(a) / statistics.median(b)
print(f"{'query':<34} {'agentic_search':>16} {'rg':>16} {'ratio':>6} {'rounds':>11} {'cpu ratio':>10}")
for query in queries:
    keywords = keywords_of(query)
    rg = ["rg", "--hidden", "--no-heading", "-n", "-i", "-F"] + [a for k in keywords for a in ("-e", k)] + [tree]
    ours, ref = interleaved([driver, "agentic_search", tree, json.dumps({"query": query})], rg,
                            found_files, lambda out: len(out) > 0)
    wall, ref_wall = [w for w, _ in ours], [w for w, _ in ref]
    ratios = [o / r for o, r in zip(wall, ref_wall)]
    cpu = median_ratio([c for _, c in ours], [c for _, c in ref])
    print(f"{query:<34} {spread(wall):>16} {spread(ref_wall):>16} {median_ratio(wall, ref_wall):6.2f} "
          f"{min(ratios):5.2f}–{max(ratios):<5.2f} {cpu:10.2f}")
PY
