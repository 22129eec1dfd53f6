<?php
// Compares the two sides of the differential check:
//   php -n compare.php CASES ENGINE_OUT STANDIN_OUT [SHOWN]
// Counts the cases of each kind and those whose outputs differ, prints the
// first SHOWN (default 20) differing cases with their input and both outputs,
// and exits 1 when any case differs.
error_reporting(-1);

function read_cases($path) {
  $in = fopen($path, 'rb');
  $cases = array();
  while (($header = fgets($in)) !== false) {
    list($kind, $length) = explode(' ', rtrim($header, "\n"));
    $cases[] = array($kind, $length > 0 ? fread($in, (int)$length) : '');
    fgets($in);
  }
  return $cases;
}

// Object handles as var_dump shows them ("#7"), numbered again by first
// appearance within the case: which handle an object gets depends on which
// objects earlier cases left to the engine's cycle collector, and when that
// ran; that two places show the same object still counts.
function renumber_handles($block) {
  $seen = array();
  return preg_replace_callback('/\)#(\d+) \(/', function ($m) use (&$seen) {
    if (!isset($seen[$m[1]])) $seen[$m[1]] = count($seen) + 1;
    return ')#' . $seen[$m[1]] . ' (';
  }, $block);
}

// The output of each case by its number.
function read_blocks($path) {
  $blocks = array();
  foreach (preg_split('/^(?=== \d+ \w+\n)/m', file_get_contents($path)) as $block) {
    if (preg_match('/^== (\d+) /', $block, $m)) $blocks[(int)$m[1]] = renumber_handles($block);
  }
  return $blocks;
}

// Both outputs from the first line where they part, a few lines each.
function show_difference($a, $b) {
  $x = explode("\n", $a);
  $y = explode("\n", $b);
  for ($k = 0; $k < count($x) && $k < count($y) && $x[$k] === $y[$k]; $k++);
  $from = max(0, $k - 2);
  echo "---- engine, from line ", $from + 1, "\n", implode("\n", array_slice($x, $from, 6)), "\n";
  echo "---- stand-in\n", implode("\n", array_slice($y, $from, 6)), "\n";
}

$cases = read_cases($argv[1]);
$engine = read_blocks($argv[2]);
$standin = read_blocks($argv[3]);
$shown_max = $argc > 4 ? (int)$argv[4] : 20;

$total = array();
$differing = array();
$shown = 0;
foreach ($cases as $i => $case) {
  $n = $i + 1;
  $kind = $case[0];
  $total[$kind] = (isset($total[$kind]) ? $total[$kind] : 0) + 1;
  $a = isset($engine[$n]) ? $engine[$n] : "(no output)\n";
  $b = isset($standin[$n]) ? $standin[$n] : "(no output)\n";
  if ($a === $b) continue;
  $differing[$kind] = (isset($differing[$kind]) ? $differing[$kind] : 0) + 1;
  if ($shown++ >= $shown_max) continue;
  echo "#### case $n ($kind): ", addcslashes($case[1], "\0..\37\"\\\177..\377"), "\n";
  show_difference($a, $b);
}

ksort($total);
foreach ($total as $kind => $count) {
  $bad = isset($differing[$kind]) ? $differing[$kind] : 0;
  printf("%-12s %6d cases, %6d differ\n", $kind, $count, $bad);
}
exit(count($differing) ? 1 : 0);
