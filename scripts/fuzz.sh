#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the parsers that read outside input with
# clang (ASan + UBSan) and runs each, seeded from its fixtures.
#   scripts/fuzz.sh [seconds] [harness...]   each harness (default: all) for
#                                            that many seconds (default 60)
# Harnesses: hcl json sse patch glob ignore html.
# Fails on any crash, sanitizer report, leak, broken promise, or input that
# takes over 5 s; the failing input is left in build/fuzz/artifacts/. Inputs
# that widen the coverage collect in build/fuzz/corpus/<harness> and seed
# the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
shift || true
ALL=(hcl json sse patch glob ignore html)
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
mkdir -p "$BUILD/artifacts"
for h in "${HARNESSES[@]}"; do
  echo "--- fuzz_$h (${SECONDS_TO_RUN} s)"
  mkdir -p "$BUILD/corpus/$h"
  dict=()
  for d in tests/fuzz/"$h"/*.dict; do [ -e "$d" ] && dict=(-dict="$d"); done
  # New inputs go to the first folder; the seed folders only seed.
  # shellcheck disable=SC2046
  "$BUILD/tests/fuzz/fuzz_$h" \
    -max_total_time="$SECONDS_TO_RUN" -timeout=5 -detect_leaks=1 -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$BUILD/artifacts/$h-" \
    "$BUILD/corpus/$h" $(seeds "$h") 2>"$BUILD/$h.log" || { tail -n 60 "$BUILD/$h.log"; exit 1; }
  grep -E "^(stat::number_of_executed_units|Done)" "$BUILD/$h.log" || true
done
