#!/usr/bin/env bash
# Builds in Release, runs every benchmark and writes bench/results/:
#   results.md            the tables (vorel and, with --peers, its peers side
#                         by side as ratios), the machine and its load
#   fetch_read.png        ns per fetch + read against N, log axes
#   raw/                  every program's own output (JSON and text)
#
# Usage: scripts/bench.sh [--peers | --php55 | --pack]
#
# With --pack, only pack's speed against PHP 8.2's json_decode + serialize
# (bench/pack/pack_bench.sh, which installs php8.2-cli when missing) runs,
# and writes bench/results/pack.md and raw/pack.txt; --peers runs it too.
#
# With --peers, PHP 8.2 with OPcache and APCu is installed from Debian (when
# missing) and measured in the same run by the scripts in bench/peers/, on
# the same configuration and the same data files. PHP is only something to
# measure against; nothing of the project uses it.
#
# With --php55, the module is measured in the real engine instead, against
# OPcache and APCu of that engine, by bench/php55/run.sh (see there): it
# writes bench/results/php55.md and php55_fetch_read.png. BENCH_QUICK=1 makes
# it a quick trial.
#
# The figures depend on what else the machine does: the load average before
# and after the run goes into the results. BENCH_SECONDS (default 1) is
# roughly how long each measurement runs; a small value gives a quick trial.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

PEERS=0
PACK_ONLY=0
SECONDS_EACH="${BENCH_SECONDS:-1}"
case "${1:-}" in
  --peers) PEERS=1 ;;
  --php55) exec bash "$ROOT/bench/php55/run.sh" ;;
  --pack) PACK_ONLY=1 ;;
  "") ;;
  *) echo "usage: $0 [--peers | --php55 | --pack]" >&2; exit 2 ;;
esac

if [ "$PACK_ONLY" = 1 ]; then
  echo "== Release build in $ROOT/build-release (the host program)"
  cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=Release -DVOREL_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build-release" -j "$JOBS" --target vorel_host vorel_module
  echo "== pack against PHP"
  exec bash "$ROOT/bench/pack/pack_bench.sh" "$ROOT/build-release/vorel" "$ROOT/bench/results"
fi

# Without the recommended extras: gnuplot's bring a desktop's worth of fonts
# and image tools.
APT_INSTALL_FLAGS=--no-install-recommends ensure_packages gnuplot-nox jq
[ "$PEERS" = 1 ] && APT_INSTALL_FLAGS=--no-install-recommends ensure_packages php8.2-cli php8.2-opcache php8.2-apcu

BUILD="$ROOT/build-release"
OUT="$ROOT/bench/results"
RAW="$OUT/raw"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
rm -rf "$RAW"
mkdir -p "$RAW"

echo "== Release build in $BUILD"
build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVOREL_TESTS=OFF

# ---- the machine ---------------------------------------------------------------

load_average() { cut -d' ' -f1-3 /proc/loadavg; }
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "cores=$(nproc)"
  echo "kernel=$(uname -r)"
  echo "compiler=$(c++ --version | head -1)"
  echo "load_before=$(load_average)"
} >"$RAW/machine.txt"

# ---- vorel ---------------------------------------------------------------------

run_bench() {
  local name="$1"
  shift
  echo "== $name"
  "$BUILD/$name" --benchmark_out="$RAW/$name.json" --benchmark_out_format=json \
    --benchmark_min_time="$SECONDS_EACH" "$@" \
    | tee "$RAW/$name.txt"
}

# The request-side figures are short and the most easily disturbed: each
# runs five times and the tables take the median.
for program in "$BUILD"/*_bench; do
  case "$(basename "$program")" in
    peers_bench) run_bench peers_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true ;;
    *) run_bench "$(basename "$program")" ;;
  esac
done

# ---- peers -----------------------------------------------------------------------

PHP_INI=(-n
  -d extension=apcu.so -d zend_extension=opcache.so
  -d memory_limit=-1
  -d opcache.enable=1 -d opcache.enable_cli=1 -d opcache.file_update_protection=0
  -d opcache.memory_consumption=1024 -d opcache.interned_strings_buffer=256
  -d opcache.max_accelerated_files=1000
  -d apc.enabled=1 -d apc.enable_cli=1 -d apc.shm_size=1024M)
PHP_SIZES=(10 1000 100000 1000000)

php_run() { php "${PHP_INI[@]}" "$ROOT/bench/peers/$1" "${@:2}"; }

if [ "$PEERS" = 1 ]; then
  echo "== PHP $(php -n -r 'echo PHP_VERSION;') peers"
  PHP_OUT="$RAW/php.jsonl"
  : >"$PHP_OUT"
  mkdir -p "$WORK/config"
  for n in "${PHP_SIZES[@]}"; do
    for method in opcache apcu; do
      php_run fetch_read.php "$method" "$n" "$WORK/config" "$SECONDS_EACH" | tee -a "$PHP_OUT"
    done
  done
  php_run fetch_read.php held 100000 "$WORK/config" "$SECONDS_EACH" | tee -a "$PHP_OUT"
  php_run fetch_read.php foreach 1000 "$WORK/config" "$SECONDS_EACH" | tee -a "$PHP_OUT"

  # T processes at once (PHP's command line has no threads), each timing
  # its own fetches and reads; their rates add up.
  threads="1 2 4 8"
  case " $threads " in *" $(nproc) "*) ;; *) threads="$threads $(nproc)" ;; esac
  for t in $threads; do
    for i in $(seq "$t"); do
      php_run fetch_read.php opcache 100000 "$WORK/config" "$SECONDS_EACH" >"$WORK/proc-$t-$i.json" &
    done
    wait
    jq -s --argjson t "$t" \
      '{name: "processes", processes: $t, per_second: (map(1e9 / .ns) | add)}' -c \
      "$WORK"/proc-"$t"-*.json | tee -a "$PHP_OUT"
  done

  # The load benchmark's own files, when it can write them; else files of
  # the same shapes made here.
  mkdir -p "$WORK/load"
  if ! "$BUILD/load_bench" --write_files="$WORK/load" >/dev/null 2>&1 ||
     ! ls "$WORK"/load/*.data >/dev/null 2>&1; then
    echo "load_bench cannot write its files; making files of the same shapes" >&2
    php_run make_load_files.php "$WORK/load"
  fi
  for file in "$WORK"/load/*.data; do
    php_run load.php "$file" | tee -a "$PHP_OUT"
  done
fi

if [ "$PEERS" = 1 ]; then
  echo "== pack against PHP"
  bash "$ROOT/bench/pack/pack_bench.sh" "$BUILD/vorel" "$OUT"
fi

echo "load_after=$(load_average)" >>"$RAW/machine.txt"

# ---- the tables and the plot -------------------------------------------------------

echo "== results in $OUT"
bash "$ROOT/scripts/bench_report.sh" "$RAW" "$OUT"
