#!/usr/bin/env bash
# Builds the HCL parser's libFuzzer harness with clang (ASan + UBSan) and
# runs it, seeded from the parser's test fixtures.
#   scripts/fuzz.sh [seconds]     run for that long (default 60)
# Fails on any crash, sanitizer report, leak, or input that takes over 5 s;
# the failing input is left in build/fuzz/artifacts/. Inputs that widen the
# coverage collect in build/fuzz/corpus/hcl and seed the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BUILD=build/fuzz
FIXTURES=tests/cpp/platform/hcl/fixtures

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQAVO_BUILD_FUZZ=ON -DQAVO_BUILD_TESTS=OFF -DQAVO_BUILD_PYTHON=OFF >/dev/null
# Only the harness and what it links: the rest of the tree is not built with clang.
cmake --build "$BUILD" --target fuzz_hcl

mkdir -p "$BUILD/corpus/hcl" "$BUILD/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# New inputs go to the first folder; the fixture folder (read recursively) only seeds.
"$BUILD/tests/fuzz/fuzz_hcl" \
  -max_total_time="$SECONDS_TO_RUN" -timeout=5 -detect_leaks=1 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict=tests/fuzz/hcl/hcl.dict -artifact_prefix="$BUILD/artifacts/" \
  "$BUILD/corpus/hcl" "$FIXTURES"
