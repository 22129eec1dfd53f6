#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60) on
# all cores, one target after the other; prints each target's executions
# and coverage, and fails on any finding (a crash, a leak, a timeout, an
# out-of-memory, a failed check), whose input is kept in FINDINGS.
# Usage: scripts/fuzz.sh [SECONDS]   (0: build only)
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_JOBS
# (processes per target, default all cores), FUZZ_TARGETS (names, default
# every target), FUZZ_NO_BUILD=1 (use the build as it is).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

SECONDS_EACH="${1:-60}"
BUILD="${FUZZ_BUILD:-$ROOT/build-fuzz}"
FUZZ_JOBS="${FUZZ_JOBS:-$JOBS}"
SOURCE="$ROOT/tests/fuzz"

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  ensure_build_tools
  echo "== fuzz build"
  build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_FUZZ=ON -DVOREL_TESTS=OFF \
    -DVOREL_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi

[ "$SECONDS_EACH" = 0 ] && exit 0
targets="${FUZZ_TARGETS:-$(cd "$BUILD" && ls *_fuzz)}"
mkdir -p "$BUILD/findings" "$BUILD/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
failed=0
for target in $targets; do
  name="${target%_fuzz}"
  # The checked-in seeds stay as they are; what the run finds grows a
  # working corpus in the build folder, which later runs start from.
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  cp -n "$SOURCE/corpus/$name/"* "$corpus/" 2>/dev/null || true
  log="$BUILD/logs/$name.log"
  dict=()
  [ -f "$SOURCE/$name.dict" ] && dict=(-dict="$SOURCE/$name.dict")
  echo "== $target: ${SECONDS_EACH}s, $FUZZ_JOBS processes (log: $log)"
  status=0
  "$BUILD/$target" "$corpus" "${dict[@]}" -fork="$FUZZ_JOBS" -max_total_time="$SECONDS_EACH" \
    -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 -timeout=60 -rss_limit_mb=4096 \
    -artifact_prefix="$BUILD/findings/$name-" -print_final_stats=1 >"$log" 2>&1 || status=$?
  # The last status line of the fork mode: "#EXECS: cov: EDGES ft: FEATURES corp: N ...".
  last="$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)"
  execs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")"
  cov="$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")"
  ft="$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$last")"
  corp="$(sed -E 's/.* corp: ([0-9]+).*/\1/' <<<"$last")"
  echo "$target: ${execs:-0} executions, coverage ${cov:-?} edges, ${ft:-?} features, corpus ${corp:-?} inputs"
  if [ "$status" -ne 0 ] || grep -qE 'FINDING|ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error' "$log"; then
    echo "$target: FINDING (status $status); see $log and $BUILD/findings/" >&2
    grep -E -A4 'FINDING|ERROR: |runtime error' "$log" | head -40 >&2 || true
    failed=1
  fi
done
exit "$failed"
