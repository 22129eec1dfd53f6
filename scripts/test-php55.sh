#!/usr/bin/env bash
# The module in the real PHP 5.5 engine (thread-safe): builds a release and a
# debug engine (cached, see php55.sh), builds the module against each, runs
# the .phpt suite of ext/vorel/tests with the engine's run-tests.php on both,
# then tests/php55/*/run.sh of every part that is there.
#
# Fails on any test that fails or is malformed, and on the debug engine on any
# request memory that a test leaves behind: the debug engine reports leaks on
# standard error at request end ("=== Total N memory leaks detected ==="), and
# every engine that a test starts runs through a wrapper that records such a
# report, so that a report that an --EXPECTF-- pattern would swallow, or that
# a sub-engine started by a test prints, still fails the run.
#
# Environment: JOBS (build jobs, default nproc), PHP_CONFIG (an engine of your
# own for the release run), PHP55_PARTS=0 (the .phpt suite only), PHP55_BUILD (scratch folder, default build-php55/
# in the repository, git-ignored), and what php55.sh reads.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/php55.sh"
ROOT="$PHP55_ROOT"
OUT="${PHP55_BUILD:-$ROOT/build-php55}"

die() {
  echo "test-php55: $*" >&2
  exit 1
}

# The engine's run-tests.php: installed with the engine (lib/php/build), or in
# the build tree that the release build keeps.
find_run_tests() {
  local prefix="$1" candidate
  for candidate in "$prefix/lib/php/build/run-tests.php" "$prefix.build/run-tests.php"; do
    [ -f "$candidate" ] && { echo "$candidate"; return 0; }
  done
  die "no run-tests.php under $prefix/lib/php/build or $prefix.build"
}

engine_binary() {
  local config
  config="$(php55_php_config "$1")"
  "$config" --php-binary 2>/dev/null || echo "$1/bin/php"
}

# Writes DIR/php: runs the engine REAL with the same arguments, standard input
# and exit status, and appends to LOG whatever leak report it prints. When
# standard output and standard error are one stream (run-tests.php runs tests
# with 2>&1) the wrapper keeps them one stream, in order; otherwise standard
# error stays apart.
write_leak_wrapper() {
  local dir="$1" real="$2" log="$3"
  mkdir -p "$dir"
  cat >"$dir/php" <<EOF
#!/usr/bin/env bash
real='$real'
log='$log'
EOF
  cat >>"$dir/php" <<'EOF'
capture="$(mktemp)"
if [ "$(readlink /proc/$$/fd/1)" = "$(readlink /proc/$$/fd/2)" ]; then
  "$real" "$@" 2>&1 | tee "$capture"
  status=${PIPESTATUS[0]}
else
  "$real" "$@" 2>"$capture"
  status=$?
  cat "$capture" >&2
fi
if grep -aqE 'memory leaks detected|Freeing 0x[0-9A-Fa-f]+ \(' "$capture"; then
  grep -aE 'Script:|Freeing|leaks detected|repeated|location' "$capture" >>"$log"
fi
rm -f "$capture"
exit "$status"
EOF
  chmod +x "$dir/php"
}

# run_phpt NAME PHP WRAPPER SO TESTDIR: runs run-tests.php over TESTDIR with
# the module loaded; prints the log's path. Fails on FAIL, BORK, WARN, LEAK or
# when nothing ran.
run_phpt() {
  local name="$1" php="$2" wrapper="$3" so="$4" tests="$5" run_tests="$6"
  local log="$OUT/$name/run-tests.log"
  NO_INTERACTION=1 REPORT_EXIT_STATUS=1 TEST_PHP_EXECUTABLE="$wrapper" VOREL_MODULE="$so" \
    "$php" -n "$run_tests" -n -d extension="$so" --show-diff "$tests" >"$log" 2>&1 || true
  echo "$log"
}

# run-tests.php's log, one line per line: its diffs end lines in CR LF, its
# progress lines put a CR before each result.
lines_of() {
  sed -e 's/\r$//' -e 's/\r/\n/g' "$1"
}

check_phpt_log() {
  local log="$1" bad
  grep -q '^Number of tests' "$log" || { tail -30 "$log" >&2; return 1; }
  # Progress lines end in a carriage return before each result.
  bad="$(lines_of "$log" | grep -E '^(FAIL|BORK|WARN|LEAK) ' || true)"
  [ -z "$bad" ] && return 0
  lines_of "$log" | sed -n '/^========DIFF========/,/^========DONE========/p' >&2
  echo "$bad" >&2
  return 1
}

# The debug engine must see a leak that a test makes on purpose (leak() exists
# in debug engines only) even where the expected output would hide it.
check_leak_detection() {
  local php="$1" wrapper="$2" so="$3" run_tests="$4" leaks="$5"
  local probe="$OUT/debug/leak-probe"
  rm -rf "$probe" && mkdir -p "$probe"
  cat >"$probe/leak.phpt" <<'EOF'
--TEST--
a test that leaks request memory on purpose
--FILE--
<?php
leak(24);
echo "done\n";
?>
--EXPECTF--
done
%A
EOF
  : >"$leaks"
  run_phpt debug "$php" "$wrapper" "$so" "$probe" "$run_tests" >/dev/null
  grep -q 'leaks detected' "$leaks" || die "the debug engine's leak report was not seen: leak checks would pass unnoticed"
  : >"$leaks"
}

run_variant() {
  local variant="$1" prefix so php run_tests wrapper_dir leaks log tests
  echo "== $variant engine"
  prefix="$(php55_prefix "$variant")" || return 1
  so="$(php55_build_module "$prefix" "$OUT/$variant/vorel")" || return 1
  php="$(engine_binary "$prefix")" || return 1
  run_tests="$(find_run_tests "$prefix")" || return 1
  "$php" -n -d extension="$so" -r 'exit(extension_loaded("vorel") ? 0 : 1);' ||
    die "$so does not load into $php"
  leaks="$OUT/$variant/leaks.log"
  wrapper_dir="$OUT/$variant/bin"
  write_leak_wrapper "$wrapper_dir" "$php" "$leaks"
  [ "$variant" = debug ] && check_leak_detection "$php" "$wrapper_dir/php" "$so" "$run_tests" "$leaks"

  # run-tests.php writes its scratch files beside the tests: run a copy.
  tests="$OUT/$variant/tests"
  rm -rf "$tests" && cp -R "$ROOT/ext/vorel/tests" "$tests"
  : >"$leaks"
  log="$(run_phpt "$variant" "$php" "$wrapper_dir/php" "$so" "$tests" "$run_tests")"
  sed -n '/^Number of tests/,/^Tests passed/p' "$log"
  lines_of "$log" | grep -E '^SKIP ' || true
  local failed=0
  check_phpt_log "$log" || { echo "test-php55: failures on the $variant engine (log: $log)" >&2; failed=1; }
  if [ -s "$leaks" ]; then
    echo "test-php55: leaks reported on the $variant engine:" >&2
    cat "$leaks" >&2
    failed=1
  fi
  return "$failed"
}

[ -d "$ROOT/ext/vorel/tests" ] || die "no ext/vorel/tests"
status=0
run_variant release || status=1
run_variant debug || status=1

for part in "$ROOT"/tests/php55/*/run.sh; do
  [ -f "$part" ] || continue
  [ "${PHP55_PARTS:-1}" = 0 ] && { echo "== ${part#"$ROOT/"}: skipped (PHP55_PARTS=0)"; continue; }
  echo "== ${part#"$ROOT/"}"
  bash "$part" || { echo "test-php55: ${part#"$ROOT/"} failed" >&2; status=1; }
done

[ "$status" = 0 ] && echo "test-php55: all passed"
exit "$status"
