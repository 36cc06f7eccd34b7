#!/usr/bin/env bash
# Measures what a cold CI run costs: a fresh clone of HEAD, an empty ccache,
# `.ci/run` (the README's test command) on the given CPUs, then the CPU and
# wall time and the most expensive translation units of each build tree.
#   scripts/measure_build.sh [cpus]      cpus as for taskset -c (default 0,1)
# With QAVO_MEASURE_KEEP=dir the run's log and every tree's ninja log are
# copied there, for a closer look at where the time went.
# The packages must already be installed (scripts/setup.sh), as on CI.
set -euo pipefail
cd "$(dirname "$0")/.."
CPUS=${1:-0,1}
WORK=$(mktemp -d /tmp/qavo-measure.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

git clone -q . "$WORK/src"
# The clone's own .venv would be made anew by setup.sh; share this one's
# Python packages so that only compiling is measured.
[ -d .venv ] && ln -s "$PWD/.venv" "$WORK/src/.venv"
mkdir -p "$WORK/ccache"

cd "$WORK/src"
start=$(date +%s)
status=0
/usr/bin/time -f "%e %U %S" -o "$WORK/time" \
  env CCACHE_DIR="$WORK/ccache" CI=true taskset -c "$CPUS" bash .ci/run >"$WORK/ci.log" 2>&1 || status=$?
# time puts a line of its own before the figures when the run fails.
read -r wall user sys < <(tail -1 "$WORK/time")
tail -3 "$WORK/ci.log"
echo "cold .ci/run on CPUs $CPUS: exit $status, wall ${wall}s ($(( ${wall%.*} / 60 )) min), CPU $(python3 -c "print(round(($user + $sys) / 60, 1))") min (user ${user}s, system ${sys}s)"

# When each step of the run began, and the ten most expensive steps of every
# build tree, from ninja's log.
grep '^=== ' "$WORK/ci.log" || true
for log in build/*/.ninja_log; do
  python3 - "$log" <<'EOF'
import sys
rows = []
last = 0
for line in open(sys.argv[1]):
    if line.startswith("#"):
        continue
    start, end, _, out, _ = line.rstrip("\n").split("\t")
    rows.append(((int(end) - int(start)) / 1000, out))
    last = max(last, int(end) / 1000)
rows.sort(reverse=True)
print(f"{sys.argv[1]}: {len(rows)} steps, {sum(r[0] for r in rows):.0f} s of task time in {last:.0f} s")
for t, out in rows[:10]:
    print(f"  {t:6.1f} s  {out}")
EOF
done
if [ -n "${QAVO_MEASURE_KEEP:-}" ]; then
  mkdir -p "$QAVO_MEASURE_KEEP"
  cp "$WORK/ci.log" "$QAVO_MEASURE_KEEP/"
  for log in build/*/.ninja_log; do
    [ -e "$log" ] || continue  # a run that ended before any build
    tree=${log#build/}
    cp "$log" "$QAVO_MEASURE_KEEP/${tree%%/*}.ninja_log"
  done
fi
exit $status
