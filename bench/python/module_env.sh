# Sourced by the benchmarks that drive the Python module beside the peers:
# makes the benchmarks' own environment (VENV) and builds the module into
# PYBUILD (Release) against it. A module that does not build leaves the
# peers' figures to follow alone.
bash bench/python/setup.sh
VENV="${BENCH_VENV:-$PWD/build/bench-venv}"
PYBUILD="${PYBUILD:-$PWD/build/bench-python}"
cmake -S . -B "$PYBUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQAVO_BUILD_PYTHON=ON \
  -DQAVO_BUILD_TESTS=OFF -DQAVO_BUILD_BENCH=OFF -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$PYBUILD" --target qavo_code_module >"$PYBUILD/module-build.log" 2>&1 ||
  { tail -5 "$PYBUILD/module-build.log"; echo "the qavo_code module did not build; the peers' figures alone follow"; }
