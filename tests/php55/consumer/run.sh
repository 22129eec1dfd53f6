#!/usr/bin/env bash
# Builds the consumer extension and the vorel module against the release
# engine (see scripts/php55.sh) and runs the consumer's .phpt with both loaded.
# Environment: JOBS, PHP_CONFIG, PHP55_BUILD (scratch folder, default
# build-php55/ in the repository), and what scripts/php55.sh reads.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../../scripts/php55.sh"
OUT="${PHP55_BUILD:-$PHP55_ROOT/build-php55}/consumer"

prefix="$(php55_prefix release)"
vorel="$(php55_build_module "$prefix" "$OUT/vorel")"
consumer="$(CPPFLAGS="-I$PHP55_ROOT/ext/vorel" php55_build_extension "$prefix" "$HERE" "$OUT/consumer" consumer)"
php="$("$(php55_php_config "$prefix")" --php-binary)"
run_tests="$prefix/lib/php/build/run-tests.php"
[ -f "$run_tests" ] || run_tests="$prefix.build/run-tests.php"

modules=(-d extension="$vorel" -d extension="$consumer")
"$php" -n "${modules[@]}" -r 'exit(extension_loaded("vorel") && extension_loaded("consumer") ? 0 : 1);' ||
  { echo "consumer: the two modules do not load together" >&2; exit 1; }

# run-tests.php writes its scratch files beside the test: run a copy.
rm -rf "$OUT/tests" && cp -R "$HERE/tests" "$OUT/tests"
log="$OUT/run-tests.log"
NO_INTERACTION=1 TEST_PHP_EXECUTABLE="$php" \
  "$php" -n "$run_tests" -n "${modules[@]}" --show-diff "$OUT/tests" >"$log" 2>&1 || true
sed -e 's/\r$//' -e 's/\r/\n/g' "$log" | grep -E '^(PASS|FAIL|SKIP|BORK|WARN|LEAK) ' || { tail -20 "$log" >&2; exit 1; }
if sed -e 's/\r$//' -e 's/\r/\n/g' "$log" | grep -qE '^(FAIL|SKIP|BORK|WARN|LEAK) '; then
  sed -e 's/\r$//' -e 's/\r/\n/g' "$log" | sed -n '/^========DIFF========/,/^========DONE========/p' >&2
  echo "consumer: failed (log: $log)" >&2
  exit 1
fi
