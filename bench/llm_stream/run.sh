#!/usr/bin/env bash
# The streamed reply of the Messages client against plain references:
# event latency over loopback beside a raw socket read of the same bytes,
# chunks spaced 20 ms and 1 ms apart (client CPU and context switches per
# chunk; the floor is one wake of the reading worker and one of the
# consumer), and
# reader throughput beside a bare SSE splitting pass. Then the client's own
# CPU around one call: the request body beside writing the same finished
# document, the reply mapped beside parsing it, the stream assembled beside
# parsing each event. Last, the model-call part of one agent run whole (two
# streamed requests and replies over loopback) beside the same bytes over a
# plain socket: process CPU and voluntary context switches per run, min-max
# of five rounds. For a repeatable count under callgrind, see the header of
# exchange_bench.cpp (EXCHANGE_RUNS).
#   BUILD=<build dir> bench/llm_stream/run.sh [extra Google Benchmark flags]
set -euo pipefail
OUT="$BUILD/bench_llm_stream.json"
"$BUILD/bench/llm_stream/bench_llm_stream" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json "$@"

python3 - "$OUT" <<'PY'
import json, sys
median, by_arg = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        median[b["run_name"].split("/")[0]] = b
        by_arg["/".join(b["run_name"].split("/")[:2])] = b
print()
ours, raw = median.get("BM_EventToReceiver"), median.get("BM_RawSocketRead")
if ours and raw:
    # Manual time per iteration, in the benchmark's time unit (ns by default).
    o, r = ours["real_time"] / 1000, raw["real_time"] / 1000
    print(f"event to receiver: {o:.1f} us; raw socket read of the same bytes: {r:.1f} us; ratio {o / r:.2f}")
    for q in ("p50_us", "p99_us"):
        if q in ours and q in raw:
            print(f"  {q[:3]}: {ours[q]:.1f} us against {raw[q]:.1f} us; ratio {ours[q] / raw[q]:.2f}")
for gap in (20, 1):
    if spaced := by_arg.get(f"BM_SpacedChunks/{gap}"):
        print(f"chunks {gap} ms apart: client CPU {spaced['cpu_us_per_chunk']:.0f} us per chunk; context switches "
              f"{spaced['switches_per_chunk']:.2f} per chunk (the consumer's {spaced['consumer_switches_per_chunk']:.2f}; "
              f"floor 2)")
reader, parser = median.get("BM_ClientReader"), median.get("BM_SseParserPass")
if reader and parser:
    a, b = reader["bytes_per_second"] / 1e6, parser["bytes_per_second"] / 1e6
    print(f"client reader: {a:.1f} MB/s; plain SSE splitting: {b:.1f} MB/s; ratio {a / b:.2f}")
PY

# Five repetitions of benchmark $1 (the rest: its flags), every one kept, as
# JSON in $BUILD/$1.json.
repeated() {
  "$BUILD/bench/llm_stream/$1" --benchmark_repetitions=5 --benchmark_report_aggregates_only=false \
    --benchmark_out="$BUILD/$1.json" --benchmark_out_format=json "${@:2}" >/dev/null
}

repeated bench_request_reply "$@"
python3 - "$BUILD/bench_request_reply.json" <<'PY'
import collections, json, sys
runs = collections.defaultdict(list)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs[b["run_name"]].append(b["cpu_time"] / 1000)
print()
pairs = [("request body", "BM_RequestBody", "the finished document written", "BM_DumpDocument"),
         ("reply mapped", "BM_ReplyMap", "the reply parsed", "BM_ReplyParse"),
         ("stream assembled", "BM_StreamAssemble", "its events parsed", "BM_StreamParse")]
for what, ours, ref_what, ref in pairs:
    for proto in ("openai", "anthropic"):
        a, b = runs.get(f"{ours}/{proto}"), runs.get(f"{ref}/{proto}")
        if not a or not b:
            continue
        ratios = [x / y for x, y in zip(a, b)]
        print(f"{proto:<9} {what}: {min(a):.1f}-{max(a):.1f} us; {ref_what}: {min(b):.1f}-{max(b):.1f} us; "
              f"ratio {min(ratios):.2f}-{max(ratios):.2f}")
for proto in ("openai", "anthropic"):
    kept, written = runs.get(f"BM_LongHistoryBody/{proto}/kept"), runs.get(f"BM_LongHistoryBody/{proto}/written")
    if kept and written:
        ratios = [x / y for x, y in zip(written, kept)]
        print(f"{proto:<9} body of a 200-turn history: {min(kept):.1f}-{max(kept):.1f} us from kept message texts; "
              f"{min(written):.1f}-{max(written):.1f} us from messages never sent; ratio {min(ratios):.2f}-{max(ratios):.2f}")
PY

repeated bench_stream_exchange "$@"
python3 - "$BUILD/bench_stream_exchange.json" <<'PY'
import collections, json, sys
runs = collections.defaultdict(list)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs[b["run_name"].split("/")[0]].append(b)
ours, raw = runs.get("BM_ClientRun"), runs.get("BM_RawSocketRun")
if ours and raw:
    spread = lambda rs, k: f"{min(r[k] for r in rs):.1f}-{max(r[k] for r in rs):.1f}"
    ratios = [o["cpu_us_per_run"] / r["cpu_us_per_run"] for o, r in zip(ours, raw)]
    print()
    print(f"a run's two model calls: CPU {spread(ours, 'cpu_us_per_run')} us/run, switches "
          f"{spread(ours, 'switches_per_run')}/run; the same bytes over a plain socket: CPU "
          f"{spread(raw, 'cpu_us_per_run')} us/run, switches {spread(raw, 'switches_per_run')}/run; "
          f"ratio {min(ratios):.2f}-{max(ratios):.2f}")
PY
