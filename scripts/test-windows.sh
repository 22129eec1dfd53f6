#!/usr/bin/env bash
# Cross-builds the project for 64-bit Windows with mingw-w64 and runs every
# test under wine, headless, in build-windows/. The wine prefix lives inside
# that folder, and the wine server runs only while this script does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_packages cmake make g++-mingw-w64-x86-64-posix wine64 googletest libcli11-dev nlohmann-json3-dev

BUILD="$ROOT/build-windows"
WINESERVER=/usr/lib/wine/wineserver64
# Wine without address randomisation, as the toolchain file runs the tests
# (it says why): a start of wine fails now and then otherwise.
WINE=(/usr/lib/wine/wine64)
setarch x86_64 -R true 2>/dev/null && WINE=(setarch x86_64 -R "${WINE[@]}")

# A prefix of our own; no debug channels; and no debugger on a crash, so that
# a crashing test exits with a failure status instead of waiting in winedbg.
export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES=winedbg.exe=d

# The server and the prefix's background processes must not hold the pipes of
# make or CTest, so they start here with every standard stream on /dev/null.
# The build runs wine too: it lists each test executable's tests.
mkdir -p "$WINEPREFIX"
trap '"$WINESERVER" -k </dev/null >/dev/null 2>&1 || true' EXIT
"$WINESERVER" -p </dev/null >/dev/null 2>&1
"${WINE[@]}" wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot -i failed" >&2; exit 1; }

echo "== Windows build (mingw-w64, tests under wine)"
build "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_BENCH=OFF
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 120
