#!/usr/bin/env bash
# The start of a confined bash call beside an unconfined one, in one run.
#   BUILD=<build dir> bench/confine/run.sh [rounds] [calls per round]
set -euo pipefail
"$BUILD/bench/confine/bench_confine" "$@"
