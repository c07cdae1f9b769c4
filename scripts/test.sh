#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
# BUILD_DIR overrides the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANTO_BUILD_TESTS=ON
cmake --build "$build_dir" -j "$(nproc)"

# The Windows layer is compiled for syntax so it cannot rot unnoticed.
bash scripts/check-win32.sh

ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure --timeout 600
