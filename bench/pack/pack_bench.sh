#!/usr/bin/env bash
# pack's speed against PHP 8.2's json_decode + serialize of the same JSON
# file (bench/pack/peer.php), like with like: each is one whole process that
# reads the JSON file and writes the data file, timed from outside. They
# take turns, RUNS times each, and the median of each counts.
#
# Usage: bench/pack/pack_bench.sh VOREL OUT_DIR
#   VOREL     the host program (a Release build)
#   OUT_DIR   where pack.md (the table) and raw/pack.txt (every run) go
# Environment: PACK_MB (default 100), the JSON file's size in MiB;
# PACK_RUNS (default 5).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"
APT_INSTALL_FLAGS=--no-install-recommends ensure_packages php8.2-cli bc

VOREL="$1"
OUT="$2"
MB="${PACK_MB:-100}"
RUNS="${PACK_RUNS:-5}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT/raw"
RAW="$OUT/raw/pack.txt"

php -n "$ROOT/bench/pack/make_json.php" "$WORK/in.json" "$MB"
bytes=$(stat -c %s "$WORK/in.json")

# Seconds that a command takes, its output thrown away.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  echo "$EPOCHREALTIME - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "json_bytes=$bytes"
  echo "php=$(php -n -r 'echo PHP_VERSION;')"
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$RAW"
: >"$WORK/vorel.times"
: >"$WORK/php.times"
for run in $(seq "$RUNS"); do
  v=$(seconds "$VOREL" pack "$WORK/in.json" "$WORK/vorel.data")
  p=$(seconds php -n "$ROOT/bench/pack/peer.php" "$WORK/in.json" "$WORK/php.data")
  echo "$v" >>"$WORK/vorel.times"
  echo "$p" >>"$WORK/php.times"
  echo "run=$run vorel_seconds=$v php_seconds=$p" | tee -a "$RAW"
done
echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RAW"

# Both wrote a data file of the same value: PHP's floats are the shortest
# that read back, vorel's have 17 digits, so the texts differ in length only.
"$VOREL" unpack "$WORK/vorel.data" >"$WORK/vorel.json"
"$VOREL" unpack "$WORK/php.data" >"$WORK/php.json"
cmp -s "$WORK/vorel.json" "$WORK/php.json" || { echo "the two data files hold different values" >&2; exit 1; }

vorel_median=$(median <"$WORK/vorel.times")
php_median=$(median <"$WORK/php.times")
ratio=$(echo "$vorel_median / $php_median" | bc -l)
mbps() { echo "$bytes / 1048576 / $1" | bc -l; }
met=$(echo "$ratio <= 1.0" | bc -l)
{
  echo "# pack against PHP 8.2"
  echo
  echo "\`vorel pack\` of a $MB MiB JSON file (records of mixed scalars, bench/pack/make_json.php)"
  echo "against PHP $(php -n -r 'echo PHP_VERSION;')'s \`serialize(json_decode(file_get_contents(), true))\`"
  echo "written with \`file_put_contents\`: each one whole process, timed from outside, the"
  echo "median of $RUNS runs each, taking turns. $(sed -n 's/^load_before=/Load average before: /p' "$RAW");"
  echo "$(sed -n 's/^load_after=/after: /p' "$RAW")."
  echo
  echo "| | seconds | MiB/s |"
  echo "|---|---:|---:|"
  printf '| vorel pack | %.3f | %.0f |\n' "$vorel_median" "$(mbps "$vorel_median")"
  printf '| PHP json_decode + serialize | %.3f | %.0f |\n' "$php_median" "$(mbps "$php_median")"
  echo
  echo "| target | figure | met |"
  echo "|---|---:|:---:|"
  printf '| pack ≤ 1.0× PHP json_decode + serialize | %.2f× | %s |\n' "$ratio" "$([ "$met" = 1 ] && echo yes || echo no)"
} >"$OUT/pack.md"
cat "$OUT/pack.md"
