#!/usr/bin/env bash
# Builds and installs the module into .venv, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# A first build compiles the whole core (about ten CPU-minutes, in batches):
# show CMake's steps and ninja's [n/N] lines, keep the whole output in a log,
# and show the log's end when the build fails.
log=build/demo-install.log
mkdir -p build
echo "demo: building and installing qavo_code into .venv (full output in $log)"
.venv/bin/python -m pip install -v . >"$log" 2>&1 &
pid=$!
tail --pid="$pid" -n +1 -f "$log" |
  grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |^ *-- (Configuring done|Build files)|^ *\*\*\* |Successfully installed' |
  sed -u -E 's/^ +//' || true
if ! wait "$pid"; then
  echo "demo: the build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
.venv/bin/python examples/demo.py "$@"
