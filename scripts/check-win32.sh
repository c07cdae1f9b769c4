#!/usr/bin/env bash
# Compiles every Win32 source of the platform layer for syntax with MinGW.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
files=(src/platform/win32/*.cpp)
if ((${#files[@]} == 0)); then
  echo "check-win32: no Win32 sources"
  exit 0
fi
for f in "${files[@]}"; do
  x86_64-w64-mingw32-g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Isrc \
    -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN "$f"
done
echo "check-win32: ${#files[@]} Win32 sources compile"
