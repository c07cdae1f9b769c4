#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 and runs the Windows test programs under Wine
# against the cloud emulator started natively on 127.0.0.1.
#   BUILD_DIR      Windows build folder (default build-win)
#   LINUX_BUILD    Linux build folder holding tools/devcloud/brevanto-devcloud (default build)
#   WINEPREFIX     Wine prefix (default: a private one under ~/.cache/brevanto-wine)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Wine and MinGW from Debian; setup.sh installs only what is missing.
bash scripts/setup.sh

build_dir=${BUILD_DIR:-build-win}
linux_build=${LINUX_BUILD:-build}
export BUILD_DIR=$build_dir

start=$(date +%s)
echo "test-windows: building the Windows programs and test programs"
# The test programs that run under Wine: the Win32-specific ones, the portable unit tests, and
# the integration tests, whose emulators brevanto-devcloud below starts for them on request.
# Tests that mean nothing under Wine skip themselves there (BREVANTO_UNDER_WINE), saying why.
programs=(
  tests/common/common_tests
  tests/foundation/securestringtest tests/foundation/appconfigtest tests/foundation/inifiletest
  tests/foundation/loggertest tests/foundation/backupplanstest
  tests/foundation/planactivitystoretest tests/foundation/planrunhistorytest
  tests/drive/drive_unit_tests
  tests/directory/directory_unit_tests tests/directory/updater_unit_tests
  tests/engine/engine_unit_tests
  tests/windows/windows_platform_tests tests/windows/windows_cloud_tests
  tests/drive/drive_tests
  tests/directory/directory_tests
  tests/engine/engine_tests tests/engine/engine_firebird_tests
  tests/unattended/unattended_tests tests/unattended/unattended_runner_tests
)
targets=(BrevantoService brevanto-cli windows_test_child)
for program in "${programs[@]}"; do targets+=("$(basename "$program")"); done
bash scripts/build-windows.sh "${targets[@]}"

devcloud=$linux_build/tools/devcloud/brevanto-devcloud
if [ ! -x "$devcloud" ]; then
  echo "test-windows: building brevanto-devcloud in $linux_build"
  if [ ! -f "$linux_build/build.ninja" ]; then
    cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
  fi
  cmake --build "$linux_build" -j"${JOBS:-2}" --target brevanto-devcloud
fi

# Debian puts wine64 outside PATH.
export PATH=/usr/lib/wine:$PATH
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/brevanto-wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
work=$(mktemp -d)
cloud_pid=
cleanup() {
  if [ -n "$cloud_pid" ]; then kill "$cloud_pid" 2>/dev/null || true; wait "$cloud_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine64 wineboot --init >/dev/null 2>&1
fi

"$devcloud" --port 0 --seed tests/windows/seed.json --endpoints-file "$work/endpoints.ini" \
  >"$work/devcloud.out" 2>"$work/devcloud.err" &
cloud_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/endpoints.ini" ] && break
  sleep 0.1
done
url=$(grep -m1 -o 'http://127\.0\.0\.1:[0-9]*' "$work/endpoints.ini" || true)
if [ -z "$url" ]; then
  echo "test-windows: the emulator did not start" >&2
  cat "$work/devcloud.err" >&2
  exit 1
fi
echo "test-windows: emulator at $url"
export BREVANTO_DEVCLOUD_URL=$url
export BREVANTO_UNDER_WINE=1

run_program() {
  (cd "$work" && wine64 "$root/$build_dir/$1.exe" --gtest_brief=1 --gtest_filter='-*Role.*')
}
failed=0
for program in "${programs[@]}"; do
  echo "test-windows: $program.exe"
  if ! run_program "$program"; then
    # Seen once under load: a program ended without a line of output (Wine, not a test
    # failure). One more run tells the two apart; a second failure fails the step.
    echo "test-windows: WARNING $program.exe failed; running it once more" >&2
    run_program "$program" || failed=1
  fi
done

# The programs start and answer their usage.
cli_out=$(wine64 "$build_dir/bin/brevanto-cli.exe" --help 2>&1 || true)
if ! grep -q 'sign-in' <<<"$cli_out"; then
  echo "test-windows: brevanto-cli.exe --help did not answer its usage" >&2
  echo "$cli_out" >&2
  failed=1
fi

echo "test-windows: $(( $(date +%s) - start )) s"
if ((failed)); then
  echo "test-windows: FAILED" >&2
  exit 1
fi
echo "test-windows: all passed"
