#!/usr/bin/env bash
# The module under threads in the real engine: builds the module and the
# threaded host against an engine build, writes the data files (with the
# engine's own serialize()) and constant files, and runs 16 threads that
# each serve REQUESTS requests of request.php at the same time. Done on the
# release engine (gcc) and on the ThreadSanitizer engine (module and host
# built with clang -fsanitize=thread); a failed request, a wrong value or a
# race report fails the run.
# Usage: tests/php55/mthost/run.sh [REQUESTS [VARIANT...]]
#   REQUESTS per thread, 100 by default; VARIANT release and/or tsan (both).
# Environment: JOBS (build jobs, default nproc; read by scripts/php55.sh),
#   THREADS (default 16),
#   TSAN_REQUESTS (requests per thread under ThreadSanitizer, which runs
#   them about 40 times slower: a tenth of REQUESTS by default, at least 1),
#   MTHOST_BUILD (scratch folder, default build-php55/mthost in the checkout).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
REQUESTS="${1:-100}"
shift || true
VARIANTS=("$@")
[ ${#VARIANTS[@]} -gt 0 ] || VARIANTS=(release tsan)
THREADS="${THREADS:-16}"
TSAN_REQUESTS="${TSAN_REQUESTS:-$(( REQUESTS >= 10 ? REQUESTS / 10 : 1 ))}"
BUILD="${MTHOST_BUILD:-$ROOT/build-php55/mthost}"
TSAN_FLAGS="-fsanitize=thread -O1 -g"

# shellcheck source-path=SCRIPTDIR/../../..
source "$ROOT/scripts/php55.sh"

# The module for VARIANT, built in a subshell so that the compilers stay
# local: under ThreadSanitizer the module is instrumented too, or races in it
# go unseen. configure runs test programs, which must not fail on the
# sanitizer's exit code.
module_for() {
  local variant="$1" prefix="$2" out="$3"
  (
    if [ "$variant" = tsan ]; then
      export CC=clang CXX=clang++ CFLAGS="$TSAN_FLAGS" CXXFLAGS="$TSAN_FLAGS" \
        LDFLAGS=-fsanitize=thread
    fi
    TSAN_OPTIONS=exitcode=0 php55_build_module "$prefix" "$out"
  )
}

# Each step returns on failure by hand: the caller runs this in a list, where
# errexit does not apply.
run_variant() {
  local variant="$1" prefix config dir module sanitizer=() requests="$REQUESTS"
  prefix="$(php55_prefix "$variant")" || return 1
  config="$(php55_php_config "$prefix")" || return 1
  if [ "$variant" = tsan ]; then
    sanitizer=(CXX=clang++ SANITIZE=-fsanitize=thread)
    requests="$TSAN_REQUESTS"
  fi
  dir="$BUILD/$variant"
  mkdir -p "$dir"
  echo "== $variant engine: $prefix"

  module="$(module_for "$variant" "$prefix" "$dir/module")" || return 1
  make -s -B -C "$HERE" PHP_CONFIG="$config" OUT="$dir" "${sanitizer[@]}" || return 1

  rm -rf "$dir/files"
  TSAN_OPTIONS=exitcode=0 "$("$config" --php-binary)" -n "$HERE/write_files.php" \
    "$dir/files" "$THREADS" || return 1

  echo "== $variant: $THREADS threads x $requests requests"
  TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}" \
    "$dir/mthost" --module "$module" \
    -d "vorel.ini_path=$dir/files/ini" -d "vorel.data_path=$dir/files/data" \
    "$HERE/request.php" "$THREADS" "$requests"
}

# Runs side by side (the suite's script and a developer's) share the scratch
# folder: one at a time.
mkdir -p "$BUILD"
exec 9>"$BUILD/.lock"
flock 9

status=0
for variant in "${VARIANTS[@]}"; do
  case "$variant" in
    release | tsan) run_variant "$variant" || status=1 ;;
    *)
      echo "unknown variant $variant (release, tsan)" >&2
      exit 2
      ;;
  esac
done
exit "$status"
