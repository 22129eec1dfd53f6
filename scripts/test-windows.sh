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

# The tests that wine failed rather than the tests themselves, one line each,
# "NAME REASON", from the console output of a CTest run ($1) and CTest's
# record of what each test printed ($2). Two ways, and only these: the test
# exited with a failure status (not a timeout, not a signal) and printed
# nothing at all, so that wine gave up before the program started; or the
# program reported its test passed and then the host's dynamic loader failed
# as wine ended the process.
wine_failures() {
  awk '
    FNR == NR {
      if (match($0, /Test +#[0-9]+: [^ ]+ [.]*[*]+Failed /)) {
        split(substr($0, RSTART, RLENGTH), f, " ")
        failed[f[3]] = 1
      }
      next
    }
    /^[0-9]+\/[0-9]+ Test: / { name = $3; next }
    /^Output:$/ { getline; reading = 1; printed = passed = gtest_failed = loader = 0; next }
    reading && /<end of output>$/ {
      reading = 0
      if ($0 != "<end of output>") printed = 1
      next
    }
    reading {
      printed = 1
      if (/^\[  PASSED  \] /) passed = 1
      if (/^\[  FAILED  \] /) gtest_failed = 1
      if (/^Inconsistency detected by ld\.so: /) loader = 1
      next
    }
    /^Test Failed\.$/ && (name in failed) {
      if (!printed) print name, "printed nothing"
      else if (passed && loader && !gtest_failed) print name, "passed, then the host loader failed as wine exited"
    }
  ' "$1" "$2"
}

# A test that wine failed runs once more, on its own, and that run's result
# is the one that counts; any other failure fails the run straight away.
RECORD="$BUILD/Testing/Temporary"
CONSOLE="$RECORD/LastConsole.log"
mkdir -p "$RECORD"
if ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 120 | tee "$CONSOLE"; then
  exit 0
fi
mapfile -t again < <(wine_failures "$CONSOLE" "$RECORD/LastTest.log")
mapfile -t failed < "$RECORD/LastTestsFailed.log"
if [ ${#again[@]} -eq 0 ] || [ ${#again[@]} -ne ${#failed[@]} ]; then
  exit 1
fi
echo "== ${#again[@]} of the failures above are wine's, not the tests': each of these runs once more on its own:"
printf '   %s\n' "${again[@]}"
names=$(printf '%s\n' "${again[@]}" | cut -d' ' -f1 | sed 's/[.]/[.]/g' | paste -sd'|')
ctest --test-dir "$BUILD" --output-on-failure --timeout 120 -R "^($names)\$"
