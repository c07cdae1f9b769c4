#!/usr/bin/env bash
# Builds the Windows programs and test programs with MinGW-w64 into build-win/ (or BUILD_DIR).
# Targets may be named (default: everything the Windows build has), e.g.
#   bash scripts/build-windows.sh common_tests platform_tests
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-win}
build_type=${BUILD_TYPE:-Debug}
jobs=${JOBS:-2}

# ccache serves MinGW as well; paths are hashed relative to the checkout, as in test.sh.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE="$build_type" -DBREVANTO_BUILD_TESTS=ON -DBREVANTO_BUILD_DESKTOP=OFF "${launcher[@]}"
fi

targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j"$jobs" "${targets[@]}"
