<?php
// Writes the differential check's cases: php generate.php SEED CASES OUT [INT_BITS]
//
// Each case is a record "KIND LENGTH\n" followed by LENGTH bytes and "\n".
// Kinds: ini (an INI text), ini_file (the same as a file, NUL bytes and
// all), unserialize (a serialization text, valid or broken), float (a
// number's text, turned into a float). The mix is drawn
// with mt_rand from SEED, so a seed names the same cases on every machine.
// INT_BITS (32 or 64, default 32) bounds the integers written into the texts:
// the stand-in's native build emulates the target's 32-bit integers.
error_reporting(-1);

if ($argc < 4) {
  fwrite(STDERR, "usage: php generate.php SEED CASES OUT [INT_BITS]\n");
  exit(2);
}
$seed = (int)$argv[1];
$count = (int)$argv[2];
$out = fopen($argv[3], 'wb');
$int_bits = $argc > 4 ? (int)$argv[4] : 32;
mt_srand($seed);

function pick(array $items) { return $items[mt_rand(0, count($items) - 1)]; }
function chance($percent) { return mt_rand(1, 100) <= $percent; }

// An integer that fits the chosen width, skewed toward small numbers and the
// edges of the range.
function some_integer() {
  global $int_bits;
  $max = $int_bits == 64 ? PHP_INT_MAX : 2147483647;
  switch (mt_rand(0, 5)) {
    case 0: return mt_rand(-9, 9);
    case 1: return mt_rand(-100000, 100000);
    case 2: return pick(array($max, -$max - 1, $max - 1, -$max));
    case 3: return mt_rand(-2147483647, 2147483647);
    default: return mt_rand(0, 1000);
  }
}

// ---- INI texts ----

function ini_blank() { return pick(array('', '', ' ', "\t", '  ', " \t ")); }
function ini_line_end() { return pick(array("\n", "\n", "\n", "\r\n", "\r")); }

function ini_word() {
  return pick(array('abc', 'key', 'x', 'a_b', 'Name2', 'path.dir', 'a-b', 'a:b', 'a/b',
                    'a b', 'x+y', 'a@b', 'a,b', 'a?b', '1', '12', '007', '-3', '1.5', '.5',
                    '7.', '0x1A', '1e3', 'foo$bar', 'a$', 'tab', 'truex', 'nope', 'onion'));
}

function ini_bool_word() {
  return pick(array('true', 'false', 'on', 'off', 'yes', 'no', 'none', 'null', 'True', 'FALSE',
                    'On', 'NULL', 'Yes', 'oN'));
}

function ini_constant_name() {
  return pick(array('DIFF_STR', 'DIFF_NUM', 'DIFF_FLOAT', 'DIFF_TRUE', 'DIFF_FALSE',
                    'DIFF_NULL', 'DIFF_UNDEFINED', 'diff_str', '_DIFF', 'DIFF_STR2'));
}

function ini_variable() {
  return pick(array('${DIFF_ENV}', '${DIFF_EMPTY_ENV}', '${DIFF_UNSET_ENV}', '${ DIFF_ENV }',
                    '${DIFF_ENV', '${}', '${a b}', '$DIFF_ENV', '${DIFF_ENV}x'));
}

function ini_double_quoted() {
  $text = '';
  $n = mt_rand(0, 4);
  for ($i = 0; $i < $n; $i++) {
    $text .= pick(array('abc', ' ', 'two words', '\\"', '\\\\', '\\n', '\\t', '\\$', '\\',
                        '\\x', '$', '${DIFF_ENV}', '${DIFF_UNSET_ENV}', '$x', "'", ';', '=',
                        '[', ']', '{', '}', '&', '|', '!', '~', '(', ')', "\n", "\r\n", 'true',
                        'DIFF_STR', '#', "\t", '\\\\"'));
  }
  return '"' . $text . pick(array('"', '"', '"', '"', '"', '')) ;
}

function ini_single_quoted() {
  $text = '';
  $n = mt_rand(0, 3);
  for ($i = 0; $i < $n; $i++) {
    $text .= pick(array('abc', ' ', '\\', '"', '\\\'', '${DIFF_ENV}', ';', '=', "\n", 'a b',
                        'true', '$'));
  }
  return "'" . $text . pick(array("'", "'", "'", "'", ''));
}

function ini_value_piece() {
  switch (mt_rand(0, 15)) {
    case 0: case 1: case 2: return ini_word();
    case 3: return ini_bool_word();
    case 4: case 5: return ini_double_quoted();
    case 6: return ini_single_quoted();
    case 7: return ini_constant_name();
    case 8: return ini_variable();
    case 9: return (string)some_integer();
    case 10: return pick(array('|', '&', '^', '~', '!', '(', ')', '| ', ' & ', '~ ', '!!'));
    case 11: return pick(array('$', '{', '}', ':', ',', '.', '#', '@', '+', '*', '/', '%',
                               '<', '>', '?', '[', ']', '=', '\\', "\xc3\xa9", "\xff", '--1', '1.2.3',
                               '$$', '$\\', '$"x"', '${', '}}', '((1))', '(((1|2)&3)^4)', '!(', '~)'));
    case 12: return '(' . ini_word() . ini_blank() . pick(array('|', '&', '^')) . ini_blank()
        . (string)mt_rand(0, 64) . pick(array(')', ')', ''));
    case 13: return pick(array('~', '!')) . ini_blank() . pick(array((string)mt_rand(0, 9),
        ini_constant_name(), ini_double_quoted()));
    case 14: return (string)mt_rand(0, 255) . ini_blank() . pick(array('|', '&', '^'))
        . ini_blank() . (string)mt_rand(0, 255);
    default: return ini_word() . ini_word();
  }
}

function ini_value() {
  $value = '';
  $n = mt_rand(1, chance(70) ? 2 : 4);
  for ($i = 0; $i < $n; $i++) {
    if ($i > 0) $value .= ini_blank();
    $value .= ini_value_piece();
  }
  return $value;
}

function ini_key() {
  switch (mt_rand(0, 9)) {
    case 0: return ini_bool_word();
    case 1: return ini_word() . ' ' . ini_word();
    case 3: return pick(array("a\tb", "\xc3\xa9t\xc3\xa9", "\x80", 'a"b', "a'", '~a', 'a!', 'a(b)'));
    case 2: return pick(array('a.b.c', 'k_' . mt_rand(0, 99), (string)mt_rand(0, 99),
                              '-1', '0', '01', ' 5', 'x y z', 'a#b', 'a}', 'a{b', 'a~',
                              'DIFF_STR', 'a\'b', 'a]b', 'a\\b', 'a/b'));
    default: return ini_word();
  }
}

function ini_offset() {
  return pick(array('', '', 'x', '0', '12', 'a b', ' x ', '"q"', "'s'", '${DIFF_ENV}',
                    'DIFF_STR', 'true', '"a"b', '-1', '1.5', '"', '\\]', ']'));
}

function ini_section_name() {
  return pick(array('sec', 'a b', ' padded ', '"quoted"', "'single'", '${DIFF_ENV}', '12',
                    'true', '', 'DIFF_STR', 'a.b', '"a"b"c"', 'x;y', 'a=b', 'a\\]b', '\\',
                    'sec' . mt_rand(0, 9), 'on off', '[nested', '"unclosed'));
}

function ini_comment() {
  return pick(array(';', '; a comment', ';;', '; = [ "', '# hash', '#', "; tab\tin"));
}

function ini_statement() {
  switch (mt_rand(0, 19)) {
    case 0: case 1: return ini_blank() . '[' . ini_section_name() . pick(array(']', ']', ']', ''))
        . pick(array('', '', ' ', ' x', ' ; c', ' = 1'));
    case 2: return ini_blank() . ini_comment();
    case 3: return ini_blank();
    case 4: return ini_key() . pick(array('[', '[')) . ini_offset() . pick(array(']', ']', ''))
        . ini_blank() . '=' . ini_blank() . ini_value();
    case 5: return ini_key();
    case 6: return ini_key() . ini_blank() . '=';
    case 7: return ini_key() . ini_blank() . '=' . ini_blank() . ini_value() . ini_blank()
        . ini_comment();
    case 8: return pick(array('=', '= x', '[', ']', '"', "'", '=x=y', 'a=b=c', 'a = (',
                              'a = )', 'a[', 'a[x', 'a[]', 'a[] x', '${DIFF_ENV}=1',
                              'a=${', 'a="${"', 'a=~', 'a=!', '&', '|a', 'a b = c d',
                              "\xef\xbb\xbfa=1", 'a=1 ]', 'a="x"y"z"', "a=\"x\ny\""));
    default: return ini_blank() . ini_key() . ini_blank() . '=' . ini_blank() . ini_value();
  }
}

// A variable name of blanks that a tab follows ("${ \t"): the engine's
// scanner trims blanks past the end of the name and then crashes (an engine
// fault the stand-in does not follow; it reports a syntax error).
function crashes_the_engine($text) {
  return preg_match('/\$\{ +\t/', $text) == 1;
}

function ini_text() {
  do {
    $text = any_ini_text();
  } while (crashes_the_engine($text));
  return $text;
}

function any_ini_text() {
  $text = '';
  $n = mt_rand(1, 5);
  for ($i = 0; $i < $n; $i++) {
    $text .= ini_statement();
    if ($i + 1 < $n || chance(60)) $text .= ini_line_end();
  }
  return $text;
}

// ---- serialization texts ----

function ser_string_bytes() {
  switch (mt_rand(0, 5)) {
    case 0: return '';
    case 1: return pick(array('a', 'abc', 'key', 'two words', '0', '12', '-5', '1.5', '007'));
    case 2: return pick(array('"', '";', '}', 'a"b', "\0", "x\0y", "\n", '\\', ':'));
    case 3: return (string)some_integer();
    case 4: return str_repeat(pick(array('x', 'ab', '"')), mt_rand(1, 6));
    default: return chr(mt_rand(0, 255)) . chr(mt_rand(32, 126));
  }
}

// The S: form: bytes as written or as \hh escapes.
function ser_escaped($bytes) {
  $text = '';
  for ($i = 0; $i < strlen($bytes); $i++) {
    $c = $bytes[$i];
    if (chance(50) || $c == '\\') {
      $hex = sprintf('%02x', ord($c));
      $text .= '\\' . (chance(30) ? strtoupper($hex) : $hex);
    } else {
      $text .= $c;
    }
  }
  return $text;
}

function ser_float_text() {
  return pick(array('0', '0.5', '-0', '1.5', '-2.25', '1.0E+25', '1.0E-5', '1e3', '.5', '5.',
                    'INF', '-INF', 'NAN', '1E+400', '-1E+400', '4.9E-324', '0.1', '123456789',
                    '1.7976931348623157E+308', '100000000000005', '0x1A', '+1', '1e', '1.2.3',
                    (string)some_integer(), sprintf('%.17G', mt_rand() / mt_getrandmax()),
                    '.5e3', '-.5', '1.', '+.5', '1e+5', '1E-05', '1e++5', '1e-+5', '-0.0', '00.5',
                    '1.5e', '1.5e+', 'inf', 'nan', '-NAN', '+INF', '1e999999'));
}

function ser_key($object) {
  global $int_bits;
  if (chance(3)) {
    // A record that is no key: the engine reads it, then refuses it.
    return pick(array('N;', 'b:1;', 'd:0.5;', 'a:0:{}', 'O:8:"stdClass":0:{}', 'R:1;', 'r:1;',
                      'i:+5;', 's:+1:"k";', 'S:1:"\\6b";'));
  }
  if (!$object && chance(50)) return 'i:' . some_integer() . ';';
  $names = array('a', 'b', 'key', '0', '12', '-1', '01', '', 'x y', "\0*\0p", "\0C\0q", "\0",
                 '1.5', ' 1', '2147483647', '-2147483648');
  // Past 32 bits a canonical integer text is an integer key only where the
  // integer is wider.
  if ($int_bits == 64) array_push($names, '2147483648', '9223372036854775807');
  $name = pick($names);
  if (chance(10)) return 'S:' . strlen($name) . ':"' . ser_escaped($name) . '";';
  return 's:' . strlen($name) . ':"' . $name . '";';
}

// Nesting stays a few levels deep on purpose: the engine's own decoder
// crashes on values nested some 50,000 deep, and the stand-in refuses more
// than 4096 levels (and keeps doing so), so no case comes near either.
//
// A valid text of a value nested at most $depth deep; $numbered counts the
// values written so far, so that R: and r: can name one of them.
function ser_value($depth, &$numbered) {
  $numbered++;
  $kinds = $depth > 0 ? 12 : 8;
  switch (mt_rand(0, $kinds)) {
    case 0: return 'N;';
    case 1: return 'b:' . mt_rand(0, 1) . ';';
    case 2: return 'i:' . some_integer() . ';';
    case 3: return 'd:' . ser_float_text() . ';';
    case 4: case 5: $s = ser_string_bytes(); return 's:' . strlen($s) . ':"' . $s . '";';
    case 6: $s = ser_string_bytes(); return 'S:' . strlen($s) . ':"' . ser_escaped($s) . '";';
    case 7: case 8:
      if ($numbered > 1) {
        $numbered--;  // R: takes no number; r: does, but the sample stays simple
        // Never the top value (1): the engine's assignment of a function's
        // result to a variable moves the value into a record of its own, so
        // that a top value naming itself is held by two records sharing one
        // table there, which var_dump and serialize then show; the
        // stand-in's script facade hands out the decoded record itself.
        $target = chance(85) ? mt_rand(2, max(2, $numbered)) : mt_rand(0, $numbered + 2);
        if ($target == 1) $target = 0;
        if (chance(50)) return 'R:' . $target . ';';
        $numbered++;
        return 'r:' . $target . ';';
      }
      return 'N;';
    case 9: case 10: return ser_container($depth, $numbered, false);
    case 11: return ser_container($depth, $numbered, true);
    default:
      $name = pick(array('Unknown', 'X', 'A_B'));
      return 'C:' . strlen($name) . ':"' . $name . '":' . pick(array('0:{}', '3:{abc}'));
  }
}

function ser_container($depth, &$numbered, $object) {
  $n = mt_rand(0, 3);
  $body = '';
  for ($i = 0; $i < $n; $i++) $body .= ser_key($object) . ser_value($depth - 1, $numbered);
  if (!$object) return 'a:' . $n . ':{' . $body . '}';
  $class = pick(array('stdClass', 'stdClass', 'Unknown', 'X', 'stdclass', '__PHP_Incomplete_Class'));
  return 'O:' . strlen($class) . ':"' . $class . '":' . $n . ':{' . $body . '}';
}

// Whether a text has an i: number past 32 bits (a broken one may have come
// by a changed or added digit).
function too_wide($text) {
  // i: numbers, and string keys that are canonical integer texts (S: ones
  // with their escapes read).
  $text = preg_replace_callback('/\\\\([0-9a-fA-F]{2})/', function ($m) {
    return chr(hexdec($m[1]));
  }, $text);
  preg_match_all('/(?:i:([+-]?)(\d+))|(?:"(-?)([1-9]\d{9,})")/', $text, $found, PREG_SET_ORDER);
  $m = array();
  foreach ($found as $f) $m[] = isset($f[4]) ? array('', $f[3], $f[4]) : $f;
  foreach ($m as $n) {
    $digits = ltrim($n[2], '0');
    $limit = $n[1] == '-' ? '2147483648' : '2147483647';
    if (strlen($digits) > 10 || (strlen($digits) == 10 && strcmp($digits, $limit) > 0)) return true;
  }
  return false;
}

// Whether a text ends inside an object's count: the engine steps two bytes
// past the count without looking, then reads on past the end of the text,
// and what it finds there is whatever memory follows (an engine fault that
// the stand-in does not follow: it reads nothing past the end).
// The same past a string whose closing quote is the last byte inside a
// container: the engine steps over the byte after the quote, past the end.
function reads_past_end($text) {
  return preg_match('/[OC]:[+]?\d+:"[^"]*":[+-]?\d*[^"]?$/', $text) == 1 ||
         (substr($text, -1) == '"' && preg_match('/^[aOoC]:/', $text) == 1);
}

// A valid text, or one broken on purpose; within the integer width.
function ser_text() {
  global $int_bits;
  do {
    $text = any_ser_text();
  } while (($int_bits == 32 && too_wide($text)) || reads_past_end($text));
  return $text;
}

function any_ser_text() {
  $numbered = 0;
  $text = ser_value(chance(80) ? mt_rand(1, 4) : 0, $numbered);
  switch (mt_rand(0, 9)) {
    case 0: return substr($text, 0, mt_rand(0, strlen($text)));
    case 1:
      $at = mt_rand(0, strlen($text) - 1);
      return substr($text, 0, $at) . pick(array(';', ':', '"', '}', '{', '0', '9', 'x', '-', '+',
                                               '', ' ')) . substr($text, $at + 1);
    case 2:
      $at = mt_rand(0, strlen($text));
      return substr($text, 0, $at) . pick(array(';', '1', 'N;', '}', ' ')) . substr($text, $at);
    case 3:
      // A wrong length or count.
      return preg_replace_callback('/([saOSC]):(\d+)/', function ($m) {
        return chance(50) ? $m[1] . ':' . max(0, $m[2] + mt_rand(-2, 2)) : $m[0];
      }, $text);
    case 4: return $text . pick(array('', 'x', 'N;', ';'));
    case 5:
      // A sign where a length, count or number stands.
      return preg_replace_callback('/([sSaOCiRrb]):(\d)/', function ($m) {
        return chance(30) ? $m[1] . ':' . pick(array('+', '-', '++', ' ')) . $m[2] : $m[0];
      }, $text);
    case 6: return pick(array('o:1:"X":0:{}', 'o:1:"X":1:{s:1:"a";i:1;}', 'b:00;', 'b:1x', 'N',
                              'R:+1;', 'r:-1;', 'i:1', 'd:', 's:0:""', 's:0:"";', 'a:0:{', 'a:0:{}}',
                              'O:0:"":0:{}', 'O:1:"1":0:{}', 'O:2:"\\a":0:{}', 'C:0:"":0:{}',
                              'O:8:"stdClass":0:', 'a:1:{i:0;}', 'a:1:{;}', ':', ''));
    default: return $text;
  }
}

// ---- floats ----

function float_text() {
  switch (mt_rand(0, 9)) {
    case 0:
      // An exact tie at 14 significant digits: a 15-digit integer ending in 5,
      // or 14 integer digits and a half.
      $digits = (string)mt_rand(1, 9) . sprintf('%06d%06d', mt_rand(0, 999999), mt_rand(0, 999999));
      if (chance(30)) $digits = substr($digits, 0, mt_rand(1, 12)) . str_repeat('0', 13 - mt_rand(1, 12));
      $digits = substr(str_pad($digits, 13, '0'), 0, 13);
      $text = chance(50) ? $digits . mt_rand(0, 9) . '5' : $digits . mt_rand(0, 9) . '.5';
      return (chance(20) ? '-' : '') . $text;
    case 1: return sprintf('%.17G', (mt_rand() / mt_getrandmax()) * pow(10, mt_rand(-30, 30)));
    case 2: return sprintf('%.' . mt_rand(1, 17) . 'G', (mt_rand() / mt_getrandmax()) * pow(10, mt_rand(-8, 20)));
    case 3: return pick(array('0', '-0', '0.1', '0.3', '1e15', '1e14', '1e-4', '1e-5', '1e100',
                              '-1e-300', '1.5e-7', '123456789012345678', '0.30000000000000004',
                              '1e308', '1e309', '-1e309', '4.9e-324', '2.2250738585072014e-308',
                              '99999999999999.5', '9999999999999.95', '0.000021'));
    case 4: return (string)some_integer();
    case 5: return mt_rand(0, 999) . '.' . mt_rand(0, 999) . 'e' . mt_rand(-20, 20);
    case 6: return sprintf('%.14G', mt_rand(1, 99999) / pow(2, mt_rand(1, 30)));
    case 7: return (string)(mt_rand(1, 9999) * pow(10, mt_rand(10, 20)));
    default: return sprintf('%.' . mt_rand(12, 16) . 'G', mt_rand() / pow(10, mt_rand(0, 12)));
  }
}

function write_case($out, $kind, $text) {
  fwrite($out, $kind . ' ' . strlen($text) . "\n" . $text . "\n");
}

// An INI file's text: as a string's, with NUL bytes now and then, which
// only a file can hold.
function ini_file_text() {
  $text = ini_text();
  for ($n = mt_rand(0, 2); $n > 0; $n--) {
    $at = mt_rand(0, strlen($text));
    $text = substr($text, 0, $at) . "\0" . substr($text, $at);
  }
  return $text;
}

for ($i = 0; $i < $count; $i++) {
  $roll = mt_rand(0, 19);
  if ($roll < 7) write_case($out, 'ini', ini_text());
  elseif ($roll < 8) write_case($out, 'ini_file', ini_file_text());
  elseif ($roll < 16) write_case($out, 'unserialize', ser_text());
  else write_case($out, 'float', float_text());
}
fclose($out);
