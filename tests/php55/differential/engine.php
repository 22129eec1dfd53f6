<?php
// The engine's side of the differential check: php -n engine.php CASES SCRATCH
// (SCRATCH: a file that the ini_file cases are written to)
// Prints what the engine makes of each case of the file that generate.php
// wrote, in the layout that the stand-in's driver prints too:
//   "== N KIND" and then, for each step of the case, its output and every
//   report the step made, as "report LEVEL: MESSAGE".
error_reporting(-1);
ini_set('display_errors', '0');
// A named function, not a closure: a closure is an object, and would shift
// the handle numbers that var_dump shows.
function print_report($level, $message) {
  echo 'report ', $level, ': ', $message, "\n";
  return true;
}
set_error_handler('print_report');

// The constants and environment variables that generated INI texts name.
define('DIFF_STR', 'constant text');
define('DIFF_NUM', 42);
define('DIFF_FLOAT', 1.5);
define('DIFF_TRUE', true);
define('DIFF_FALSE', false);
define('DIFF_NULL', null);
define('DIFF_STR2', 'a;b "c"');
putenv('DIFF_ENV=env text');
putenv('DIFF_EMPTY_ENV=');

function show_ini($text) {
  foreach (array(false, true) as $sections) {
    echo '-- parse_ini_string sections=', $sections ? 1 : 0, "\n";
    var_dump(parse_ini_string($text, $sections, INI_SCANNER_NORMAL));
  }
}

function show_ini_file($text) {
  global $scratch;
  file_put_contents($scratch, $text);
  foreach (array(false, true) as $sections) {
    echo '-- parse_ini_file sections=', $sections ? 1 : 0, "\n";
    var_dump(parse_ini_file($scratch, $sections, INI_SCANNER_NORMAL));
  }
}

function show_unserialize($text) {
  echo "-- unserialize\n";
  $value = unserialize($text);
  var_dump($value);
  if ($value !== false || $text === 'b:0;') {
    echo "-- serialize\n";
    var_dump(serialize($value));
  }
}

function show_float($text) {
  $value = (float)$text;
  echo "-- var_dump\n";
  var_dump($value);
  echo "-- string\n";
  var_dump((string)$value);
  echo "-- serialize\n";
  var_dump(serialize($value));
  echo "-- unserialize\n";
  var_dump(unserialize(serialize($value)));
}

$in = fopen($argv[1], 'rb');
$scratch = $argv[2];
for ($n = 1; ($header = fgets($in)) !== false; $n++) {
  list($kind, $length) = explode(' ', rtrim($header, "\n"));
  $text = $length > 0 ? fread($in, (int)$length) : '';
  fgets($in);
  echo '== ', $n, ' ', $kind, "\n";
  switch ($kind) {
    case 'ini': show_ini($text); break;
    case 'ini_file': show_ini_file($text); break;
    case 'unserialize': show_unserialize($text); break;
    case 'float': show_float($text); break;
  }
}
