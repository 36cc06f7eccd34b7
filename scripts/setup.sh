#!/usr/bin/env bash
# Installs what building and testing need: the system libraries (apt-get) and
# a virtual environment in .venv with the Python build and test packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache mold pkg-config git bash
  python3-dev python3-venv
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libpcre2-dev libicu-dev libgumbo-dev
  libspdlog-dev libfmt-dev zlib1g-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev clang-format
)
PIP_PACKAGES=(scikit-build-core pytest mcp websockets numpy ruff)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
if ! .venv/bin/python -c "import pytest, scikit_build_core, mcp, websockets, numpy, ruff" 2>/dev/null; then
  echo "setup: installing ${PIP_PACKAGES[*]} into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "${PIP_PACKAGES[@]}"
fi
