#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs each folder's run.sh, which prints
# its measurements beside a reference taken in the same run.
#   bench/run.sh                 every benchmark
#   bench/run.sh runtime grep    only these folders
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD="$PWD/build/bench"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQAVO_BUILD_BENCH=ON -DQAVO_BUILD_TESTS=OFF -DQAVO_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD"
if [ $# -gt 0 ]; then names=("$@"); else
  names=(); for d in bench/*/run.sh; do names+=("$(basename "$(dirname "$d")")"); done
fi
for name in "${names[@]}"; do
  echo "== $name"
  bash "bench/$name/run.sh"
done
