#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite, then runs the unit and
# integration tests and the windows once more under AddressSanitizer and UndefinedBehaviorSanitizer.
# BUILD_DIR overrides the build folder (default: build); BREVANTO_SKIP_SANITIZE=1 skips the
# sanitizer pass (for a quick local run; CI always runs it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
build_dir=${BUILD_DIR:-build}
# ccache makes a second build of the same sources (another clone, the next CI run) cheap; paths
# below the checkout are hashed relative to it so clones in other folders share the cache.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANTO_BUILD_TESTS=ON "${launcher[@]}"
cmake --build "$build_dir" -j "$jobs"

# The Windows layer is compiled for syntax so it cannot rot unnoticed.
bash scripts/check-win32.sh

ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --timeout 600

# The README's main job, end to end, on the programs just built.
BUILD_DIR="$build_dir" BREVANTO_DEMO_SKIP_BUILD=1 bash scripts/demo.sh

if [ "${BREVANTO_SKIP_SANITIZE:-0}" != 1 ]; then
  asan_dir="${build_dir}-asan"
  cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREVANTO_BUILD_TESTS=ON -DBREVANTO_SANITIZE=ON \
    "${launcher[@]}"
  cmake --build "$asan_dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$asan_dir" -j "$jobs" -L 'unit|integration|gui' --output-on-failure --timeout 900
fi
