#!/usr/bin/env bash
# The differential check: the same generated cases through the real engine and
# through the stand-in, outputs compared byte for byte.
#   run.sh [SEED] [CASES]
# CI runs the default seed; longer runs take another seed and more cases.
# Cases go in chunks of CHUNK (default 200000), so that a run of hours needs
# no more memory or disk than one chunk: the first chunk takes SEED itself,
# and the chunk numbered i after it takes SEED * 1000 + i. INT_BITS (default 32) bounds the integers of
# the cases: the stand-in's native build has the target's 32-bit integers.
# SHOWN caps the differing cases printed per chunk. The work folder of a
# chunk (cases, both outputs) is kept for a look afterwards when it differs:
# $DIFFERENTIAL_BUILD/run-SEED[-i].
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
SEED="${1:-5538}"
CASES="${2:-20000}"
CHUNK="${CHUNK:-200000}"
INT_BITS="${INT_BITS:-32}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
BUILD="${DIFFERENTIAL_BUILD:-$ROOT/build-differential}"

# shellcheck source=../../../scripts/php55.sh
source "$ROOT/scripts/php55.sh"
PHP="$(php55_prefix release)/bin/php"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target differential_driver -j "$JOBS" >/dev/null

# One chunk: its cases, both sides, the comparison. Fails when a case differs.
run_chunk() {
  local seed="$1" cases="$2" work="$3"
  mkdir -p "$work"
  "$PHP" -n "$HERE/generate.php" "$seed" "$cases" "$work/cases" "$INT_BITS"
  # Both sides write the ini_file cases to the same path, which their
  # messages name.
  "$PHP" -n "$HERE/engine.php" "$work/cases" "$work/case.ini" >"$work/engine.out"
  "$BUILD/differential_driver" "$work/cases" "$work/case.ini" >"$work/standin.out"
  "$PHP" -n -d memory_limit=-1 "$HERE/compare.php" "$work/cases" "$work/engine.out" \
    "$work/standin.out" "${SHOWN:-20}"
}

start=$SECONDS
status=0
left="$CASES"
for ((i = 0; left > 0; i++)); do
  n=$((left < CHUNK ? left : CHUNK))
  seed="$SEED" work="$BUILD/run-$SEED"
  if [ "$i" -gt 0 ]; then
    seed=$((SEED * 1000 + i)) work="$BUILD/run-$SEED-$i"
  fi
  if run_chunk "$seed" "$n" "$work"; then
    [ "$i" -gt 0 ] && rm -rf "$work"
  else
    status=1
    echo "chunk $i (seed $seed) differs: outputs in $work"
  fi
  left=$((left - n))
done
echo "seed $SEED, $CASES cases, $((SECONDS - start)) s"
exit $status
