#!/usr/bin/env bash
# Does `vorel check` predict what module startup in the real engine does?
# For every case (the folders of tests/fixtures/check/ and examples/, each
# of their files alone in a scratch folder, and a few files made on the spot)
# it runs the host program's `check --json` and a real engine startup with
# the module loaded over the same files, and holds the two against each
# other, file by file: check must report an error exactly where startup drops
# something (a data file not stored, an entry of a constant file not defined,
# a fatal end of startup), a warning where startup stores something other
# than the file says, and nothing where startup stores everything as written.
# One line per case, with the files that differ under a disagreement; exit 1
# on any disagreement (the rules: agree.py).
#
# Usage: tests/php55/check_agreement/run.sh [-v]
#   -v  the findings of both sides for every case, not only for disagreements
# Environment:
#   JOBS              build jobs and cases run at once (default nproc)
#   VOREL_BIN         a host program `vorel` to use (default: build/vorel,
#                     built with CMake in VOREL_HOST_BUILD, default build/)
#   VOREL_SO          the module built for the engine (default: built from
#                     VOREL_MODULE_SRC, default ext/vorel, with the engine's
#                     phpize)
#   PHP55_SH          the engine helpers (default scripts/php55.sh)
#   AGREE_BUILD       scratch folder (default build-php55/check_agreement)
#   and what scripts/php55.sh reads (PHP_CONFIG, PHP55_CACHE, ...).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
export JOBS
OUT="${AGREE_BUILD:-$ROOT/build-php55/check_agreement}"
PHP55_SH="${PHP55_SH:-$ROOT/scripts/php55.sh}"
MODULE_SRC="${VOREL_MODULE_SRC:-$ROOT/ext/vorel}"

die() {
  echo "check_agreement: $*" >&2
  exit 1
}

host_program() {
  if [ -n "${VOREL_BIN:-}" ]; then
    [ -x "$VOREL_BIN" ] || die "VOREL_BIN=$VOREL_BIN is not a program"
    echo "$VOREL_BIN"
    return
  fi
  local build="${VOREL_HOST_BUILD:-$ROOT/build}"
  cmake -S "$ROOT" -B "$build" >"$OUT/cmake.log" 2>&1 ||
    { tail -20 "$OUT/cmake.log" >&2; die "configuring the host program failed"; }
  # The host program loads the stand-in's vorel.so from beside itself.
  cmake --build "$build" -j "$JOBS" --target vorel_host vorel_module >"$OUT/host-build.log" 2>&1 ||
    { grep -E -m30 'error' "$OUT/host-build.log" >&2; die "building the host program failed"; }
  echo "$build/vorel"
}

engine_module() {
  local prefix="$1"
  if [ -n "${VOREL_SO:-}" ]; then
    [ -f "$VOREL_SO" ] || die "VOREL_SO=$VOREL_SO does not exist"
    echo "$VOREL_SO"
    return
  fi
  [ -f "$MODULE_SRC/config.m4" ] ||
    die "$MODULE_SRC has no config.m4: set VOREL_MODULE_SRC to the module in the engine's idiom, or VOREL_SO"
  php55_build_extension "$prefix" "$MODULE_SRC" "$OUT/module" vorel
}

[ -f "$PHP55_SH" ] || die "no engine helpers at $PHP55_SH (set PHP55_SH)"
# shellcheck source=/dev/null
source "$PHP55_SH"
# The comparison is a Python script: Debian's python3 when there is none.
if ! command -v python3 >/dev/null; then
  # shellcheck source=../../../scripts/setup.sh
  source "$ROOT/scripts/setup.sh"
  ensure_packages python3 || die "python3 is missing (apt-get install python3)"
fi

mkdir -p "$OUT"
# Runs side by side share the scratch folder: one at a time.
exec 9>"$OUT/.lock"
flock 9

vorel="$(host_program)"
prefix="$(php55_prefix release)"
module="$(engine_module "$prefix")"
php="$("$(php55_php_config "$prefix")" --php-binary 2>/dev/null || echo "$prefix/bin/php")"

echo "== host program: $vorel"
echo "== engine: $php"
echo "== module: $module"
exec python3 -B "$HERE/agree.py" --vorel "$vorel" --php "$php" --module "$module" \
  --root "$ROOT" --work "$OUT/cases" --jobs "$JOBS" "$@"
