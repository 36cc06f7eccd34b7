#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the parsers that read outside input with
# clang (ASan + UBSan) and runs each, seeded from its fixtures.
#   scripts/fuzz.sh [seconds] [harness...]   each harness (default: all) for
#                                            that many seconds (default 60)
#   scripts/fuzz.sh --check [harness...]     the test suite's run: a fixed
#                                            seed and number of inputs from
#                                            the seeds alone, so that a
#                                            failure shows again on a clone
#                                            at the same path
# Harnesses: hcl json sse patch glob ignore html yaml jsonrpc plan_json
# task_list agent_file skill_front_matter.
# Fails on any crash, sanitizer report, leak, broken promise, or input that
# takes over 5 s; the report's first lines and the failing input (kept in
# build/fuzz/artifacts/) are shown. Timed runs collect the inputs that widen
# the coverage in build/fuzz/corpus/<harness> and seed the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
CHECK=0
SECONDS_TO_RUN=60
if [[ ${1:-} == --check ]]; then
  CHECK=1
elif [[ -n ${1:-} ]]; then
  SECONDS_TO_RUN=$1
fi
shift || true
# The check's inputs per harness: a few seconds each on one core.
declare -A CHECK_RUNS=([hcl]=20000 [json]=200000 [sse]=100000 [patch]=80000 [glob]=30000 [ignore]=100000 [html]=2500
  [yaml]=20000 [jsonrpc]=100000 [plan_json]=50000 [task_list]=100000 [agent_file]=20000 [skill_front_matter]=20000)
ALL=(hcl json sse patch glob ignore html yaml jsonrpc plan_json task_list agent_file skill_front_matter)
HARNESSES=("${@:-${ALL[@]}}")
BUILD=build/fuzz
# clang 16 or later: the libraries need std::expected from libstdc++ 12.
CC=${FUZZ_CC:-clang-19}
CXX=${FUZZ_CXX:-clang++-19}

# -O1 and line tables, as fuzzing builds usually are; batched sources, as in
# the other sanitizer trees.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQAVO_UNITY=ON \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DQAVO_BUILD_FUZZ=ON -DQAVO_BUILD_TESTS=OFF -DQAVO_BUILD_PYTHON=OFF >/dev/null
# Only the harnesses and what they link: the rest of the tree is not built with clang.
cmake --build "$BUILD" --target "${HARNESSES[@]/#/fuzz_}"

# The patch harness reads a file's text, a NUL and a diff: its seeds are
# made from the patch tool's fixture folders (input, patch).
patch_seeds() {
  local out=$BUILD/seeds/patch case
  rm -rf "$out" && mkdir -p "$out"
  for case in tests/cpp/core/tools_builtin/patch_cases/*/; do
    { cat "$case/input"; printf '\0'; cat "$case/patch"; } >"$out/$(basename "$case")"
  done
  echo "$out"
}

# The folders that seed a harness (read recursively, never written).
seeds() {
  case $1 in
    hcl) echo tests/cpp/platform/hcl/fixtures ;;
    patch) patch_seeds ;;
    html) echo tests/cpp/platform/html/fixtures tests/cpp/libs/search/pages ;;
    *) echo "tests/fuzz/$1/seeds" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# What a failed run shows: the report's first lines (a sanitizer's finding,
# a broken promise, a failed assertion; the tail is libFuzzer's own trace),
# and the input when it is small enough to carry in a log.
show_failure() {
  local h=$1 log=$BUILD/$1.log artifact
  grep -m1 -B2 -A30 -E "runtime error|ERROR: |broken promise|Assertion|deadly signal" "$log" || tail -n 60 "$log"
  for artifact in "$BUILD/artifacts/$h-"*; do
    [ -e "$artifact" ] || continue
    local size
    size=$(wc -c <"$artifact")
    echo "--- $artifact ($size bytes)"
    if ((size <= 4096)); then base64 -w 100 "$artifact"; fi
  done
}

# One harness's run: its log in $BUILD/<harness>.log, its lines for the
# summary in $BUILD/<harness>.out.
fuzz_one() {
  local h=$1 dict=() corpus run limit
  rm -f "$BUILD/artifacts/$h-"*
  for d in tests/fuzz/"$h"/*.dict; do [ -e "$d" ] && dict=(-dict="$d"); done
  if ((CHECK)); then
    echo "--- fuzz_$h (${CHECK_RUNS[$h]} inputs)"
    corpus=$BUILD/check-corpus/$h
    rm -rf "$corpus"
    # Nothing that follows the clock, and no address-space randomisation
    # (compared pointers feed the mutations): the same inputs in the same order.
    run=(setarch "$(uname -m)" -R)
    limit=(-seed=1 -runs="${CHECK_RUNS[$h]}" -reload=0 -shrink=0 -reduce_inputs=0 -entropic=0)
  else
    echo "--- fuzz_$h (${SECONDS_TO_RUN} s)"
    corpus=$BUILD/corpus/$h
    run=()
    limit=(-max_total_time="$SECONDS_TO_RUN")
  fi
  mkdir -p "$corpus"
  # New inputs go to the first folder; the seed folders only seed.
  # shellcheck disable=SC2046
  "${run[@]}" "$BUILD/tests/fuzz/fuzz_$h" \
    "${limit[@]}" -timeout=5 -detect_leaks=1 -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$BUILD/artifacts/$h-" \
    "$corpus" $(seeds "$h") 2>"$BUILD/$h.log" || return 1
  grep -E "^(stat::number_of_executed_units|Done)" "$BUILD/$h.log" || true
}

# Each harness is one process on one core: as many run at once as there are
# CPUs, and their summaries are shown in the harnesses' order.
mkdir -p "$BUILD/artifacts"
JOBS=$(nproc)
for h in "${HARNESSES[@]}"; do
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  rm -f "$BUILD/$h.status"
  { if fuzz_one "$h" >"$BUILD/$h.out" 2>&1; then echo 0; else echo 1; fi >"$BUILD/$h.status"; } &
done
wait
status=0
for h in "${HARNESSES[@]}"; do
  cat "$BUILD/$h.out"
  if [[ $(cat "$BUILD/$h.status" 2>/dev/null) != 0 ]]; then
    show_failure "$h"
    status=1
  fi
done
exit $status
