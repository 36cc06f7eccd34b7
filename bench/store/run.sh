#!/usr/bin/env bash
# Save and load of a session of 10,000 messages through the file session
# store, beside a raw write (temporary file, flush, rename) and a raw read of
# the same bytes, and beside Python's json.loads / json.dumps of the same
# record. Goals: each under 50 ms and within 3x of the raw write.
#   BUILD=<build dir> [TESTS=<test build dir>] bench/store/run.sh [extra Google Benchmark flags]
set -euo pipefail
BIN="$BUILD/bench/store/bench_store"
OUT="$BUILD/bench_store.json"
RECORD="$BUILD/bench_store_record.json"
BENCH_STORE_RECORD="$RECORD" "$BIN" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@"

PYJSON="$(python3 "$(dirname "$0")/python_json.py" "$RECORD")"
rm -f "$RECORD"

python3 - "$OUT" "$PYJSON" <<'PY'
import json, sys
med, size = {}, 0
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"].removesuffix("/real_time")] = b["real_time"]  # milliseconds
        size = b.get("bytes", size)
print()
print(f"session of 10,000 messages, {size / 1e6:.1f} MB of JSON")
w, r = med["BM_RawWrite"], med["BM_RawRead"]
print(f"raw write of the same bytes (temporary file, flush, rename) {w:.1f} ms; raw read {r:.1f} ms")
py_loads, py_dumps = map(float, sys.argv[2].split())
print(f"Python json.loads {py_loads:.1f} ms, json.dumps (indent 2) {py_dumps:.1f} ms "
      f"(no file work; ours include it): save {med['BM_Save'] / py_dumps:.2f}x, load {med['BM_Load'] / py_loads:.2f}x")
for op, extra in [("BM_Save", ""), ("BM_Load", f"; {med['BM_Load'] / r:.0f}x the raw read (parsing)")]:
    t = med[op]
    ok = t < 50 and t <= 3 * w
    print(f"{op[3:].lower()}: {t:.1f} ms, {t / w:.1f}x the raw write{extra} "
          f"({'goal met' if ok else 'goal NOT met'}: under 50 ms, within 3x of the raw write)")
PY

# The crash test at a benchmark's length: with TESTS=<a build with the C++
# tests>, a saver killed CRASH_CYCLES times (default 3000; the test itself
# runs 300).
if [ -n "${TESTS:-}" ]; then
  cycles="${CRASH_CYCLES:-3000}"
  echo "saver killed $cycles times:"
  QAVO_STORE_CRASH_CYCLES="$cycles" "$TESTS/tests/cpp/core/store/test_store" \
    --gtest_filter='StoreCrash.*' --gtest_brief=1
fi
