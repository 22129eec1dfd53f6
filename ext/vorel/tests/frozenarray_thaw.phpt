--TEST--
FrozenArray::thaw: a writable copy of the whole view, made once per view, with the bytes that making it took
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/views
--FILE--
<?php
echo "-- bytes of the first copy: table and element records, 8 per slot, strings length + 1\n";
// The engine's records hold its integer: a table or an element record is 72
// bytes where that has 64 bits (Linux), 64 where it has 32 (64-bit Windows).
// A table that was never written has no slots of its own in the engine (it
// shares one empty slot), and neither has its copy.
$cases = array(           // view, bytes with 64-bit and with 32-bit integers
    array(vorel_wrap(array('a' => 'abc')), 212, 196, 'one element in 8 slots, a three-letter string'),
    array(vorel_wrap(array()), 72, 64, 'an empty table, never written'),
    array(vorel_wrap(array('x' => array())), 280, 256, 'an empty table inside'),
    array(vorel_fetch('list'), 1064, 960, 'twelve integers in 16 slots'),
    array(vorel_wrap(array(1)), 208, 192, 'one integer'),
);
foreach ($cases as $case) {
    list($view, $bytes64, $bytes32, $why) = $case;
    $want = PHP_INT_SIZE == 8 ? $bytes64 : $bytes32;
    $first = $view->thaw($bytes);
    $second = $view->thaw($again);
    printf("%-46s %s, then %d\n", $why, $bytes === $want ? 'ok' : "WRONG $bytes, not $want", $again);
}

echo "-- the copy is the script's own\n";
$config = vorel_fetch('config');
$copy = $config->thaw($bytes);
var_dump(is_array($copy), is_array($copy['db']), $copy['db']['opts'], $bytes > 0);
$copy['db']['host'] = 'changed';
$copy['added'] = 1;
$again = $config->thaw($zero);
var_dump($again['db']['host'], isset($again['added']), $zero);
var_dump($config['db']['host'], vorel_fetch('config', true) === $config->thaw());
var_dump($config->thaw() === $again);            // without an argument: the same copy

echo "-- a copy made for a dump is the one that thaw hands out\n";
$list = vorel_fetch('list');
print_r($list['0']);
echo "\n";
$dumped = print_r($list, true);
$list->thaw($bytes);
var_dump($bytes);

echo "-- the byte count replaces whatever the variable held\n";
$held = 'text';
vorel_wrap(array(1))->thaw($held);
var_dump(is_int($held), $held > 0);
?>
--EXPECT--
-- bytes of the first copy: table and element records, 8 per slot, strings length + 1
one element in 8 slots, a three-letter string  ok, then 0
an empty table, never written                  ok, then 0
an empty table inside                          ok, then 0
twelve integers in 16 slots                    ok, then 0
one integer                                    ok, then 0
-- the copy is the script's own
bool(true)
bool(true)
array(1) {
  ["ssl"]=>
  bool(true)
}
bool(true)
string(9) "localhost"
bool(false)
int(0)
string(9) "localhost"
bool(true)
bool(true)
-- a copy made for a dump is the one that thaw hands out
10
int(0)
-- the byte count replaces whatever the variable held
bool(true)
bool(true)
