#!/usr/bin/env bash
# The benchmark in the real engine: vorel against what a PHP 5.5 site uses
# today (OPcache's include, APCu, unserialize of a file, ArrayObject), side by
# side in one run. Run by `scripts/bench.sh --php55`; writes
#   bench/results/php55.md             the tables, each target and whether it holds
#   bench/results/php55_fetch_read.png ns per fetch + read against N
#   bench/results/php55_raw.tsv        every process's own result line
#
# Every cell is a fresh process of the engine's CLI with the module, OPcache
# and APCu loaded, pinned to one core. A ratio is taken within a pair: the
# vorel process and the peer's process run back to back on the same core,
# the order alternating from pair to pair; the table gives the median over
# the pairs. Inside a process, the round count is calibrated and the median
# of several rounds is its result.
#
# Environment:
#   BENCH_QUICK=1        a quick trial: fewer pairs, shorter rounds, no 100 MiB
#                        files, no 10^6 cells
#   BENCH_PAIRS          pairs per cell (default 5, quick 2); the thread runs
#                        are repeated 3 times (quick: once)
#   BENCH_ROUND_SECONDS  length of one timed round (default 0.2, quick 0.03)
#   BENCH_ROUNDS         rounds per process (default 5, quick 3)
#   BENCH_THREAD_WAIT    seconds to wait for eight free cores before the
#                        thread runs (default 120, quick 0)
#   BENCH_CORE           the core of the single-core cells (default: the most
#                        idle one)
#   BENCH_DATA           where the data files go (default: beside the engine,
#                        kept between runs)
#   JOBS                 build jobs (default: nproc)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/build.sh"
source "$BENCH_ROOT/scripts/setup.sh"
JOBS="$BENCH_JOBS"  # setup.sh sets its own

QUICK="${BENCH_QUICK:-0}"
if [ "$QUICK" = 1 ]; then
  THREAD_WAIT="${BENCH_THREAD_WAIT:-0}"
  PAIRS="${BENCH_PAIRS:-2}" ROUND_SECONDS="${BENCH_ROUND_SECONDS:-0.03}" ROUNDS="${BENCH_ROUNDS:-3}"
  SIZES="10 1000 100000" LOAD_MIB="1 10" THREAD_SECONDS=0.3 THREAD_PAIRS=1
else
  THREAD_WAIT="${BENCH_THREAD_WAIT:-120}"
  PAIRS="${BENCH_PAIRS:-5}" ROUND_SECONDS="${BENCH_ROUND_SECONDS:-0.2}" ROUNDS="${BENCH_ROUNDS:-5}"
  SIZES="10 1000 100000 1000000" LOAD_MIB="1 10 100" THREAD_SECONDS=1 THREAD_PAIRS=3
fi
OUT="$BENCH_ROOT/bench/results"
RAW="$OUT/php55_raw.tsv"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

APT_INSTALL_FLAGS=--no-install-recommends ensure_packages gnuplot-nox util-linux

# ---- what is measured ------------------------------------------------------------

echo "== building the engine, the peers and the module"
PREFIX="$(bench_engine_prefix | tail -1)"
PHP="$PREFIX/bin/php"
OPCACHE_SO="$(bench_build_opcache "$PREFIX" | tail -1)"
APCU_SO="$(bench_build_apcu "$PREFIX" | tail -1)"
VOREL_SO=""
if VOREL_SO="$(bench_build_vorel "$PREFIX" "$WORK/vorel" | tail -1)" && [ -f "$VOREL_SO" ]; then
  echo "module: $VOREL_SO"
else
  VOREL_SO=""
  echo "the module does not build yet: measuring the peers alone" >&2
fi
MTHOST=""
if MTHOST="$(bench_build_mthost "$PREFIX" "$WORK/mthost" | tail -1)" && [ -x "$MTHOST" ]; then
  echo "threaded host: $MTHOST"
else
  MTHOST=""
  echo "no threaded host: no thread scaling" >&2
fi

DATA="${BENCH_DATA:-$(bench_cache_dir)/bench-data}"
echo "== data files in $DATA"
mkdir -p "$DATA"
"$PHP" -n -d memory_limit=-1 "$HERE/make_data.php" "$DATA" "$SIZES" "$LOAD_MIB"

# ---- the machine -----------------------------------------------------------------

# Per core, the share of a second it was idle, as "CORE IDLE%" lines, most
# idle first.
core_idleness() {
  local before after
  before="$(grep '^cpu[0-9]' /proc/stat)"
  sleep 1
  after="$(grep '^cpu[0-9]' /proc/stat)"
  paste <(echo "$before") <(echo "$after") | awk '{
    n = (NF - 2) / 2; total = 0; idle = 0
    for (i = 2; i <= n + 1; i++) total += $(i + n + 1) - $i
    idle = ($(5 + n + 1) - $5) + ($(6 + n + 1) - $6)
    printf "%s %d\n", substr($1, 4), (total > 0 ? 100 * idle / total : 0)
  }' | sort -k2,2nr -k1,1n
}
# "CORE:IDLE%" of each core, on one line.
idle_text() { awk '{ printf "%s%s:%d%%", (NR > 1 ? " " : ""), $1, $2 }' <<<"$1"; }
IDLENESS="$(core_idleness)"
FREE_CORES="$(awk '$2 >= 90' <<<"$IDLENESS" | wc -l)"
CORE="${BENCH_CORE:-$(head -1 <<<"$IDLENESS" | cut -d' ' -f1)}"
echo "== $FREE_CORES of $(nproc) cores free (90% idle or more); single-core cells on core $CORE"

: >"$RAW"
record() { sed "s/^/$1\t/" | tee -a "$RAW"; }
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "cores=$(nproc)"
  echo "free_cores=$FREE_CORES"
  echo "idle=$(idle_text "$IDLENESS")"
  echo "core=$CORE"
  echo "engine=$("$PHP" -n -r 'echo PHP_VERSION, PHP_ZTS ? " thread-safe" : "", PHP_DEBUG ? " debug" : " release";')"
  echo "vorel=$([ -n "$VOREL_SO" ] && echo yes || echo no)"
  echo "pairs=$PAIRS"
  echo "rounds=$ROUNDS"
  echo "round_seconds=$ROUND_SECONDS"
  echo "quick=$QUICK"
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
} | tr '\n' '\t' | sed 's/\t$/\n/' | record machine

# ---- threads ---------------------------------------------------------------------

# First, while the machine is as idle as it was found: these cells need free
# cores, the single-core ones only one.

# Requests per second of T threads of the host, each on a core of its own
# (the most idle ones), over SCRIPT, with the module or without it.
run_host() {
  local script="$1" threads="$2" requests="$3" module="$4" cores line seconds
  cores="$(head -"$threads" <<<"$IDLENESS" | cut -d' ' -f1 | paste -sd,)"
  local args=(-d memory_limit=128M)
  [ "$module" = yes ] && args=(--module "$VOREL_SO" -d vorel.data_path="$DATA/n1000" "${args[@]}")
  line="$(taskset -c "$cores" "$MTHOST" "${args[@]}" "$script" "$threads" "$requests")"
  seconds="$(sed -n 's/.* requests in \([0-9.]*\) s:.*/\1/p' <<<"$line")"
  awk -v t="$threads" -v r="$requests" -v s="$seconds" -v c="$cores" \
    'BEGIN { printf "threads=%d\trequests=%d\tseconds=%s\tcores=%s\tper_second=%.1f\n", t, r, s, c, t * r / s }'
}

# The request count per thread is sized from a first short run so that the
# one-thread run takes about THREAD_SECONDS.
thread_scaling() {
  local cell="$1" script="$2" module="$3" per_thread threads pair
  per_thread="$(run_host "$script" 1 2000 "$module" | sed -n 's/.*per_second=\([0-9.]*\).*/\1/p')"
  per_thread="$(awk -v p="$per_thread" -v s="$THREAD_SECONDS" 'BEGIN { printf "%d", p * s }')"
  for threads in 1 2 4 8; do
    [ "$threads" -le "$(nproc)" ] || continue
    for pair in $(seq "$THREAD_PAIRS"); do
      run_host "$script" "$threads" "$per_thread" "$module" | record "$cell	pair=$pair"
    done
  done
}

# The engine maps a script file into memory to compile it, and unmaps it
# after: on every request, since the host has no opcode cache. Each unmap
# takes the process's address-space lock and flushes the other threads'
# address translations, which serialises the threads. A file whose last page
# has fewer than 32 bytes to spare is read instead of mapped: DEST is SRC
# padded to such a length after __halt_compiler(), where the engine's scanner
# stops, so the padding costs a copy of the file and nothing else.
unmapped_copy() {
  local src="$1" dest="$2" halt='__halt_compiler();' page size length
  page="$(getconf PAGESIZE)"
  size="$(stat -c %s "$src")"
  length=$((page - 6))
  while [ "$length" -lt $((size + ${#halt} + 2)) ]; do length=$((length + page)); done
  { cat "$src"; echo; printf '%s' "$halt"; head -c $((length - size - 1 - ${#halt})) /dev/zero | tr '\0' ' '; } >"$dest"
}

echo "== requests per second with T threads"
if [ -n "$MTHOST" ]; then
  # The threads go to the cores most idle now; a T is judged only when the
  # machine has T free cores. On a busy machine, wait up to THREAD_WAIT
  # seconds for eight.
  IDLENESS="$(core_idleness)"
  waited=1
  while [ "$(awk '$2 >= 90' <<<"$IDLENESS" | wc -l)" -lt 8 ] && [ "$waited" -lt "$THREAD_WAIT" ]; do
    IDLENESS="$(core_idleness)"
    waited=$((waited + 1))
  done
  echo -e "threads_machine\tfree_cores=$(awk '$2 >= 90' <<<"$IDLENESS" | wc -l)\tidle=$(idle_text "$IDLENESS")" |
    tee -a "$RAW"
  unmapped_copy "$HERE/request.php" "$WORK/request.php"
  unmapped_copy "$HERE/request_engine.php" "$WORK/request_engine.php"
  if [ -n "$VOREL_SO" ]; then
    thread_scaling threads_read "$WORK/request.php" yes
    thread_scaling threads "$HERE/request.php" yes
  fi
  thread_scaling threads_engine_read "$WORK/request_engine.php" no
  thread_scaling threads_engine "$HERE/request_engine.php" no
fi

# ---- single-core cells -------------------------------------------------------------

# Settings of every cell process: the three extensions, room for the largest
# items, and the module's data folder of the cell's N.
engine_settings() {
  local data_path="$1"
  local settings=(-n -d memory_limit=-1
    -d zend_extension="$OPCACHE_SO"
    -d opcache.enable=1 -d opcache.enable_cli=1 -d opcache.file_update_protection=0
    -d opcache.memory_consumption=1024 -d opcache.interned_strings_buffer=64
    -d opcache.max_accelerated_files=1000
    -d extension="$APCU_SO" -d apc.enabled=1 -d apc.enable_cli=1 -d apc.shm_size=1024M)
  [ -n "$VOREL_SO" ] && settings+=(-d extension="$VOREL_SO" -d vorel.data_path="$data_path")
  printf '%s\n' "${settings[@]}"
}

# One process of cell.php on the bench core.
run_cell() {
  local method="$1" n="$2" settings
  mapfile -t settings < <(engine_settings "$DATA/n$n")
  taskset -c "$CORE" "$PHP" "${settings[@]}" "$HERE/cell.php" "$method" "$n" "$DATA" \
    "$ROUND_SECONDS" "$ROUNDS"
}

# PAIRS pairs of processes: vorel's METHOD and the peer's, back to back, the
# order alternating. Without the module, the peer's processes alone.
pair_cells() {
  local cell="$1" vorel_method="$2" peer_method="$3" n="$4" pair
  for pair in $(seq "$PAIRS"); do
    if [ -z "$VOREL_SO" ]; then
      run_cell "$peer_method" "$n" | record "$cell	peer=$peer_method	pair=$pair	side=peer"
    elif [ $((pair % 2)) = 1 ]; then
      run_cell "$vorel_method" "$n" | record "$cell	peer=$peer_method	pair=$pair	side=vorel"
      run_cell "$peer_method" "$n" | record "$cell	peer=$peer_method	pair=$pair	side=peer"
    else
      run_cell "$peer_method" "$n" | record "$cell	peer=$peer_method	pair=$pair	side=peer"
      run_cell "$vorel_method" "$n" | record "$cell	peer=$peer_method	pair=$pair	side=vorel"
    fi
  done
}

echo "== fetch + read"
for n in $SIZES; do
  for peer in opcache_include apcu_fetch unserialize; do
    pair_cells fetch vorel_fetch "$peer" "$n"
  done
done
pair_cells fetch vorel_fetch arrayobject 10

# Flat in N: vorel_fetch at N = 10 and at each larger N, in pairs as well
# (side "peer" is N = 10).
flat_cells() {
  local n="$1" pair
  for pair in $(seq "$PAIRS"); do
    if [ $((pair % 2)) = 1 ]; then
      run_cell vorel_fetch 10 | record "flat	of=$n	pair=$pair	side=peer"
      run_cell vorel_fetch "$n" | record "flat	of=$n	pair=$pair	side=vorel"
    else
      run_cell vorel_fetch "$n" | record "flat	of=$n	pair=$pair	side=vorel"
      run_cell vorel_fetch 10 | record "flat	of=$n	pair=$pair	side=peer"
    fi
  done
}
if [ -n "$VOREL_SO" ]; then
  for n in $SIZES; do
    [ "$n" -gt 10 ] && flat_cells "$n"
  done
fi

echo "== thaw + read"
for n in $SIZES; do
  [ "$n" -le 100000 ] && pair_cells thaw vorel_thaw opcache_include "$n"
done

echo "== a read of a held object"
pair_cells held vorel_held arrayobject_held 1000
pair_cells held vorel_held array_held 1000

echo "== foreach, per element"
pair_cells foreach vorel_foreach array_foreach 1000
pair_cells foreach vorel_foreach arrayobject_foreach 1000

# ---- startup and memory ----------------------------------------------------------------

# One startup process, timed from just before it starts (startup.php).
run_startup() {
  local mode="$1" file="$2" data_path="$3"
  (
    export BENCH_T0="$EPOCHREALTIME"
    exec taskset -c "$CORE" "$PHP" -n -d memory_limit=-1 -d extension="$VOREL_SO" \
      -d vorel.data_path="$data_path" -d vorel.memory_limit=4G \
      "$HERE/startup.php" "$mode" "$file"
  )
}

echo "== startup: the module's load of one file against unserialize(file_get_contents())"
if [ -n "$VOREL_SO" ]; then
  for mib in $LOAD_MIB; do
    for shape in flat nested; do
      folder="$DATA/load/${shape}_${mib}M"
      for pair in $(seq "$PAIRS"); do
        run_startup baseline "$folder/items.data" "$DATA/empty" | record "startup	pair=$pair"
        run_startup module "$folder/items.data" "$folder" | record "startup	pair=$pair"
        run_startup unserialize "$folder/items.data" "$DATA/empty" | record "startup	pair=$pair"
      done
    done
  done
else
  echo "(needs the module)"
fi

echo -e "machine_after\tload_after=$(cut -d' ' -f1-3 /proc/loadavg)\tfree_cores_after=$(core_idleness | awk '$2 >= 90' | wc -l)" >>"$RAW"

# ---- the table and the plot --------------------------------------------------------

echo "== results in $OUT"
"$PHP" -n "$HERE/report.php" "$RAW" "$OUT/php55.md" "$WORK/plot.dat"
gnuplot -e "data='$WORK/plot.dat'; out='$OUT/php55_fetch_read.png'" "$HERE/fetch_read.gp"
echo "wrote $OUT/php55.md and $OUT/php55_fetch_read.png"
