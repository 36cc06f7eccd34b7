#!/usr/bin/env bash
# Formats every C++ source of the project in place; with --check, changes
# nothing and fails when a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--check" ]; then
  git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
else
  git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
fi
