#!/usr/bin/env bash
# Turns the raw output of scripts/bench.sh into OUT/results.md and
# OUT/fetch_read.png; scripts/bench.sh calls it, and it can be run again on
# a RAW folder kept from an earlier run.
# Usage: scripts/bench_report.sh RAW OUT
set -euo pipefail
RAW="$1"
OUT="$2"
PEERS_JSON="$RAW/peers_bench.json"
LOAD_JSON="$RAW/load_bench.json"
PHP_JSONL="$RAW/php.jsonl"
MD="$OUT/results.md"
mkdir -p "$OUT"

[ -f "$PEERS_JSON" ] || { echo "no $PEERS_JSON" >&2; exit 1; }
machine() { sed -n "s/^$1=//p" "$RAW/machine.txt"; }

# Every PHP result as one array (empty without --peers).
if [ -s "$PHP_JSONL" ]; then jq -s . "$PHP_JSONL" >"$RAW/php.json"; else echo '[]' >"$RAW/php.json"; fi

# Shared jq definitions: ns of a benchmark's real time, by exact name.
JQ_LIB='
  def ns: .real_time * ({"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit]);
  # One figure per benchmark: the median where it ran several times.
  def runs: [.benchmarks[] | select(.run_type != "aggregate" or .aggregate_name == "median")
             | .name = (.run_name // .name)];
  def bench($name): [runs[] | select(.name == $name)] | first;
  def fmt: if . == null then "–"
           elif . >= 1e6 then (. / 1e6 * 100 | round / 100 | tostring) + " M"
           elif . >= 1e4 then (. / 1e3 * 10 | round / 10 | tostring) + " k"
           elif . >= 100 then (. | round | tostring)
           elif . >= 10 then (. * 10 | round / 10 | tostring)
           else (. * 100 | round / 100 | tostring) end;
  def ratio($a; $b): if $a == null or $b == null or $b == 0 then "–"
                     elif $a / $b < 0.01 then "1/" + ($b / $a | fmt | tostring)
                     else ($a / $b * 100 | round / 100 | tostring) + "×" end;
'
# The PHP results with one name.
PHP_DEF='($php_all[0]) as $php | def php($name): [$php[] | select(.name == $name)];'
q() { jq -r --slurpfile php_all "$RAW/php.json" "$JQ_LIB $PHP_DEF $1" "$PEERS_JSON"; }

{
  echo "# Benchmark results"
  echo
  echo "Machine: $(machine cpu), $(machine cores) cores, Linux $(machine kernel); $(machine compiler)."
  echo "Run: $(machine date). Load average (1, 5, 15 min) before the run: $(machine load_before);"
  echo "after: $(machine load_after). Other work on the machine slows the figures down, the"
  echo "threaded ones most."
  if [ "$(jq length "$RAW/php.json")" = 0 ]; then
    echo
    echo "Run without --peers: the PHP 8.2 columns are empty."
  fi

  echo
  echo "## Targets"
  echo
  echo "| target | figure | met |"
  echo "|---|---:|:---:|"
  q 'def row($what; $value; $limit; $ok): "| \($what) | \($value) | \(if $ok == null then "–" elif $ok then "yes" else "no" end) |";
     def fr($n): bench("BM_FetchAndRead/\($n)") | ns;
     def op($n): php("opcache") | map(select(.n == $n)) | first | .ns;
     ([10, 100000, 1000000][] as $n
      | (if op($n) == null then null else fr($n) / op($n) end) as $r
      | row("fetch + read ≤ 1.0× PHP OPcache include + read, N = \($n)"; ratio(fr($n); op($n)); 1; if $r == null then null else $r <= 1.0 end)),
     ([fr(10), fr(1000), fr(100000), fr(1000000)] | max / min) as $flat
     | row("fetch + read flat in N within 1.25×"; ($flat * 100 | round / 100 | tostring) + "×"; 1.25; $flat <= 1.25),
     ((bench("BM_HeldRead") | ns) / (bench("BM_BareHashFind") | ns)) as $held
     | row("held read ≤ 4× bare zend_hash_find"; ($held * 100 | round / 100 | tostring) + "×"; 4; $held <= 4),
     (bench("BM_ForeachPlain").items_per_second / bench("BM_ForeachFrozen").items_per_second) as $each
     | row("foreach ≤ 2× a plain array'"'"'s, per element"; ($each * 100 | round / 100 | tostring) + "×"; 2; $each <= 2),
     ([runs[] | select(.name | startswith("BM_ThreadedFetchAndRead/"))] as $runs
      | ($runs | map(select(.threads == 1)) | first | .items_per_second) as $one
      | $runs[] | select(.threads > 1 and .threads <= 8)
      | (.items_per_second / $one / .threads) as $eff
      | row("\(.threads) threads ≥ 0.8 · \(.threads)× one thread"; ($eff * 100 | round / 100 | tostring) + " · \(.threads)×"; 0.8; $eff >= 0.8))'
  if [ -f "$LOAD_JSON" ]; then
    jq -r --slurpfile php_all "$RAW/php.json" "$JQ_LIB $PHP_DEF"'
      runs[] | select(.name | startswith("BM_LoadDataFile/")) | select(.startup_MBps != null)
      | (.name | ltrimstr("BM_LoadDataFile/") | split("/") | "\(.[0])-\(.[1]).data") as $file
      | (php("unserialize") | map(select(.file == $file)) | first) as $p
      | (.bytes_per_second / 1048576) as $loop
      | "| load \($file), one load in a fresh process: module startup ≥ 1.0× PHP unserialize'"'"'s first MB/s | \(ratio(.startup_MBps; $p.first_MBps)) | \(if $p.first_MBps == null then "–" elif .startup_MBps >= $p.first_MBps then "yes" else "no" end) |",
        "| load \($file), loads after the first: ≥ 1.0× PHP unserialize'"'"'s MB/s | \(ratio($loop; $p.MBps)) | \(if $p.MBps == null then "–" elif $loop >= $p.MBps then "yes" else "no" end) |",
        (select(.peak_ratio != null)
         | "| load \($file): peak resident ≤ 1.15× the three live structures | \(.peak_ratio * 100 | round / 100)× | \(if .peak_ratio <= 1.15 then "yes" else "no" end) |")' "$LOAD_JSON"
  fi

  echo
  echo "## Fetch and read"
  echo
  echo 'ns per `$c = vorel_fetch("config_N"); $v = $c["k" . (N/2)];` on a config of N strings'
  echo "plus a nested 10-element array, against the same script on PHP 8.2: an OPcache"
  echo "include of the array (immutable, in shared memory) or apcu_fetch (a copy), then the"
  echo 'same read. "thaw" is vorel_fetch with a full copy.'
  echo
  echo "| N | vorel | PHP OPcache include | vorel ÷ OPcache | PHP apcu_fetch | vorel ÷ APCu | vorel thaw |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  q '[10, 1000, 100000, 1000000][] as $n
     | (bench("BM_FetchAndRead/\($n)") | ns) as $v
     | (bench("BM_FetchThawAndRead/\($n)") | ns) as $thaw
     | (php("opcache") | map(select(.n == $n)) | first | .ns) as $o
     | (php("apcu") | map(select(.n == $n)) | first | .ns) as $a
     | "| \($n) | \($v | fmt) | \($o | fmt) | \(ratio($v; $o)) | \($a | fmt) | \(ratio($v; $a)) | \($thaw | fmt) |"'
  echo
  q '[10, 1000, 100000, 1000000][] as $n | bench("BM_FetchAndRead/\($n)") | ns' |
    sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "vorel is flat in N within %.2f× (slowest ÷ fastest).\n", hi / lo }'

  echo
  echo "## One element read, foreach"
  echo
  echo "| operation | vorel | against | ratio | PHP 8.2 | vorel ÷ PHP |"
  echo "|---|---:|---:|---:|---:|---:|"
  q '(bench("BM_HeldRead") | ns) as $held
     | (bench("BM_BareHashFind") | ns) as $find
     | (php("held") | first | .ns) as $php_held
     | "| `$c[$key]` on a held FrozenArray (ns) | \($held | fmt) | bare zend_hash_find \($find | fmt) | \(ratio($held; $find)) | \($php_held | fmt) | \(ratio($held; $php_held)) |"'
  q '(1e9 / bench("BM_ForeachFrozen").items_per_second) as $frozen
     | (1e9 / bench("BM_ForeachPlain").items_per_second) as $plain
     | (php("foreach") | first | .ns) as $php_each
     | "| foreach over a FrozenArray, ns per element | \($frozen | fmt) | plain array \($plain | fmt) | \(ratio($frozen; $plain)) | \($php_each | fmt) | \(ratio($frozen; $php_each)) |"'

  echo
  echo "## Threads"
  echo
  echo "Fetch and read (N = 100000) on T threads at once, each serving its own request;"
  echo "PHP 8.2 runs T processes at once (its command line has no threads). The CPU time"
  echo "per operation stays the same when the threads share nothing that slows them: a"
  echo "speed-up below T with a steady CPU time means the threads waited for cores."
  echo
  echo "| T | vorel per second | speed-up | speed-up ÷ T | vorel CPU ns per op | PHP per second | speed-up | speed-up ÷ T |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
  q '[runs[] | select(.name | startswith("BM_ThreadedFetchAndRead/"))] as $runs
     | ($runs | map(select(.threads == 1)) | first | .items_per_second) as $one
     | (php("processes") | map(select(.processes == 1)) | first | .per_second) as $php_one
     | $runs[]
     | .threads as $t | .items_per_second as $rate
     | (php("processes") | map(select(.processes == $t)) | first | .per_second) as $php_rate
     | "| \($t) | \($rate | fmt) | \(ratio($rate; $one)) | \(ratio($rate / $t; $one)) | \(.cpu_time | fmt) | \($php_rate | fmt) | \(ratio($php_rate; $php_one)) | \(if $php_rate == null then "–" else ratio($php_rate / $t; $php_one) end) |"'

  if [ -f "$LOAD_JSON" ]; then
    echo
    echo "## Loading"
    echo
    echo "Each data file loaded by the module (read, decode, persistent copy) against PHP 8.2's"
    echo '`unserialize(file_get_contents())` on the same file, in MiB of file per second, like'
    echo "with like: one load in a fresh process (the module's startup; PHP's first load), which"
    echo "pays for faulting its memory in, and the loads after it (the benchmark's loop; PHP's"
    echo "later loads). The further columns are the load benchmark's own counters (see"
    echo "bench/load_bench.cpp)."
    echo
    jq -r --slurpfile php_all "$RAW/php.json" "$JQ_LIB $PHP_DEF"'
      [runs[] | select(.name | startswith("BM_LoadDataFile"))] as $runs
      | ($runs | map(to_entries | map(select(.key as $k
          | ["name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
             "iterations", "real_time", "cpu_time", "time_unit", "family_index",
             "per_family_instance_index", "bytes_per_second", "items_per_second",
             "aggregate_name", "aggregate_unit", "label", "error_occurred",
             "error_message"] | index($k) | not) | .key)) | add // [] | unique) as $counters
      | "| file | vorel startup MB/s | PHP first MB/s | vorel ÷ PHP | vorel loop MB/s | PHP loop MB/s | vorel ÷ PHP | PHP peak MB | " + ($counters | join(" | ")) + " |",
        "|---|---:|---:|---:|---:|---:|---:|---:|" + ($counters | map("---:|") | join("")),
        ($runs[]
         | . as $r
         | ($r.name | ltrimstr("BM_LoadDataFile/") | split("/")) as $parts
         | (if ($parts | length) == 2 then "\($parts[0])-\($parts[1]).data"
            else "records-\($parts[0]).data" end) as $file
         | $r.startup_MBps as $startup
         | ($r.bytes_per_second / 1048576) as $loop
         | (php("unserialize") | map(select(.file == $file)) | first) as $p
         | "| \($file) | \($startup | fmt) | \($p.first_MBps | fmt) | \(ratio($startup; $p.first_MBps)) | \($loop | fmt) | \($p.MBps | fmt) | \(ratio($loop; $p.MBps)) | \($p.peak_MB | fmt) | "
           + ($counters | map(. as $c | $r[$c] | fmt) | join(" | ")) + " |")' "$LOAD_JSON"
  fi

  echo
  echo "## The engine's own benchmarks"
  echo
  echo "| benchmark | time per iteration | per second |"
  echo "|---|---:|---:|"
  for json in "$RAW"/*_bench.json; do
    case "$(basename "$json")" in peers_bench.json | load_bench.json) continue ;; esac
    jq -r "$JQ_LIB"'runs[]
      | "| \(.name) | \(ns | fmt) ns | \(
          if .items_per_second then (.items_per_second | fmt) + " items"
          elif .bytes_per_second then (.bytes_per_second / 1048576 | fmt) + " MB"
          else "–" end) |"' "$json"
  done
  echo
  echo "![ns per fetch and read against N](fetch_read.png)"
} >"$MD"

# ---- the plot ----------------------------------------------------------------------

DATA="$RAW/fetch_read.dat"
q '"# N vorel opcache apcu thaw",
   ([10, 1000, 100000, 1000000][] as $n
    | [$n,
       (bench("BM_FetchAndRead/\($n)") | ns),
       (php("opcache") | map(select(.n == $n)) | first | .ns // "NaN"),
       (php("apcu") | map(select(.n == $n)) | first | .ns // "NaN"),
       (bench("BM_FetchThawAndRead/\($n)") | ns // "NaN")]
    | map(tostring) | join(" "))' >"$DATA"

# Only the lines that have figures: without --peers PHP has none.
plot="\"$DATA\" using 1:2 with linespoints lw 2 pt 7 title \"vorel: vorel_fetch + read\""
if [ "$(jq length "$RAW/php.json")" != 0 ]; then
  plot+=", \"$DATA\" using 1:3 with linespoints lw 2 pt 5 title \"PHP 8.2: OPcache include + read\""
  plot+=", \"$DATA\" using 1:4 with linespoints lw 2 pt 9 title \"PHP 8.2: apcu_fetch + read\""
fi
plot+=", \"$DATA\" using 1:5 with linespoints lw 2 pt 13 dt 2 title \"vorel: vorel_fetch with thaw (a full copy) + read\""

gnuplot <<EOF
set terminal pngcairo size 900,560 font "sans,11"
set output "$OUT/fetch_read.png"
set title "Fetch and read of one element from a config of N strings" noenhanced
set xlabel "N (elements)"
set ylabel "ns per fetch + read"
set logscale xy
set format y "10^{%T}"
set format x "10^{%T}"
set grid
set key top left noenhanced
set datafile missing "NaN"
plot $plot
EOF
echo "wrote $MD and $OUT/fetch_read.png"
