#!/usr/bin/env bash
# agentic_search over the grep benchmark's tree, beside ripgrep searching
# the same keywords (literal, ignoring case, hidden files included, ignore
# files honoured), both with all the threads this script may use. Ours also
# ranks the files and cuts their lines; ripgrep only prints the lines. Each
# query runs several rounds; the spread is min–max, the ratio that of the
# medians. A round that finds nothing fails the benchmark.
#   BUILD=<build dir> [TREE=<dir>] [COPIES=<n>] [ROUNDS=<n>] bench/agentic_search/run.sh
set -euo pipefail
DRIVER="$BUILD/bench/grep/bench_search_tools"
TREE="${TREE:-$BUILD/bench-tree}"
COPIES="${COPIES:-24}"
ROUNDS="${ROUNDS:-7}"

source "$(dirname "$0")/../grep/tree.sh"
echo "tree: $(find "$TREE" -type f -not -path '*/.git/*' | wc -l) files under $TREE"

python3 - "$DRIVER" "$TREE" "$ROUNDS" <<'PY'
import json, os, re, statistics, subprocess, sys, time

driver, tree, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
print(f"all threads: {len(os.sched_getaffinity(0))} CPUs; {rounds} rounds")

def timed(cmd, check):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # warm the caches
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        out = subprocess.run(cmd, capture_output=True, text=True, check=False).stdout
        times.append(time.perf_counter() - start)
        if not check(out):
            sys.exit(f"no results from {cmd[:2]}: {out[:200]!r}")
    return times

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
print(f"{'query':<34} {'agentic_search':>16} {'rg':>16} {'ratio':>6}")
for query in queries:
    args = {"query": query}
    ours = timed([driver, "agentic_search", tree, json.dumps(args)], found_files)
    keywords = keywords_of(query)
    rg = ["rg", "--hidden", "--no-heading", "-n", "-i", "-F"] + [a for k in keywords for a in ("-e", k)] + [tree]
    ref = timed(rg, lambda out: len(out) > 0)
    ratio = statistics.median(ours) / statistics.median(ref)
    print(f"{query:<34} {spread(ours):>16} {spread(ref):>16} {ratio:6.2f}")
PY
