#!/usr/bin/env bash
# The differential check: the same generated cases through the real engine and
# through the stand-in, outputs compared byte for byte.
#   run.sh [SEED] [CASES]
# CI runs the default seed; longer runs take another seed and more cases.
# INT_BITS (default 32) bounds the integers of the cases: the stand-in's
# native build has the target's 32-bit integers. SHOWN caps the differing
# cases printed. The work folder (cases, both outputs) is kept for a look
# afterwards: $DIFFERENTIAL_BUILD/run-SEED.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
SEED="${1:-5538}"
CASES="${2:-20000}"
INT_BITS="${INT_BITS:-32}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
BUILD="${DIFFERENTIAL_BUILD:-$ROOT/build-differential}"

# shellcheck source=../../../scripts/php55.sh
source "$ROOT/scripts/php55.sh"
PHP="$(php55_prefix release)/bin/php"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target differential_driver -j "$JOBS" >/dev/null

WORK="$BUILD/run-$SEED"
mkdir -p "$WORK"
start=$SECONDS
"$PHP" -n "$HERE/generate.php" "$SEED" "$CASES" "$WORK/cases" "$INT_BITS"
# Both sides write the ini_file cases to the same path, which their messages
# name.
"$PHP" -n "$HERE/engine.php" "$WORK/cases" "$WORK/case.ini" >"$WORK/engine.out"
"$BUILD/differential_driver" "$WORK/cases" "$WORK/case.ini" >"$WORK/standin.out"
status=0
"$PHP" -n -d memory_limit=-1 "$HERE/compare.php" "$WORK/cases" "$WORK/engine.out" "$WORK/standin.out" "${SHOWN:-20}" || status=$?
echo "seed $SEED, $CASES cases, $((SECONDS - start)) s (outputs in $WORK)"
exit $status
