--TEST--
FrozenArray keys: a string that is the canonical decimal form of an integer names the integer key; every other index is a string key
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/views
--FILE--
<?php
set_error_handler(function ($level, $message) { echo "[$message] "; });
$keys = vorel_fetch('keys');
// index => what it must name (the value stored there, or null for none)
$cases = array(
    array(0, 'int 0'), array('0', 'int 0'), array('00', 'str 00'), array('-0', 'str -0'),
    array('01', 'str 01'), array('007', 'str 007'), array(123, 'int 123'), array('123', 'int 123'),
    array(-5, 'int -5'), array('-5', 'int -5'), array('-1', 'int -1'),
    array('2147483647', 'int max32'), array('-2147483648', 'int min32'),
    array('+1', 'str +1'), array(' 1', 'str space 1'), array('1 ', 'str 1 space'),
    array('12a', 'str 12a'), array('1.0', 'str 1.0'), array('1e3', 'str 1e3'),
    array('', 'str empty'), array('-', 'str minus'), array("12\0003", 'str 12 NUL 3'),
    array('12', null), array('abc', 'str abc'), array('ABC', null),
    array(1.5, 'str 1.5'),          // a float is looked up by its string form, never truncated
    array(123.0, 'int 123'),        // whose string form is 123
    array(true, 'int 1'), array(false, 'str empty'), array(null, 'str empty'),
    array(99, null), array(-99, null), array('99999999999999999999', null),
);
foreach ($cases as $case) {
    list($index, $want) = $case;
    $before = var_export($index, true);
    echo str_pad(str_replace("\0", '\0', $before), 24);
    $exists = $keys->offsetExists($index);
    $got = $keys[$index];
    $prop = $keys->{$index};
    $ok = $exists === ($want !== null) && $got === $want && $prop === $want;
    $same = var_export($index, true) === $before ? '' : ' INDEX CHANGED';
    echo $ok ? 'ok' : 'WRONG: ' . var_export(array($exists, $got, $prop), true), $same, "\n";
}

echo "-- other indexes are looked up by their string form, on a copy\n";
class Named { function __toString() { return 'abc'; } }
$named = new Named;
var_dump($keys[$named], isset($keys[$named]), $keys->{$named}, get_class($named));
$list = array();
var_dump($keys[$list], $list);
var_dump($keys[new stdClass]);
?>
--EXPECTF--
0                       ok
'0'                     ok
'00'                    ok
'-0'                    ok
'01'                    ok
'007'                   ok
123                     ok
'123'                   ok
-5                      ok
'-5'                    ok
'-1'                    ok
'2147483647'            ok
'-2147483648'           ok
'+1'                    ok
' 1'                    ok
'1 '                    ok
'12a'                   ok
'1.0'                   ok
'1e3'                   ok
''                      ok
'-'                     ok
'12' . "\0" . '3'       ok
'12'                    [Undefined index: 12] ok
'abc'                   ok
'ABC'                   [Undefined index: ABC] ok
1.5                     ok
123                     ok
true                    ok
false                   ok
NULL                    ok
99                      [Undefined offset: 99] ok
-99                     [Undefined offset: -99] ok
'99999999999999999999'  [Undefined index: 99999999999999999999] ok
-- other indexes are looked up by their string form, on a copy
string(7) "str abc"
bool(true)
string(7) "str abc"
string(5) "Named"
[Array to string conversion] [Undefined index: Array] NULL
array(0) {
}
[Object of class stdClass could not be converted to string] [Object of class stdClass to string conversion] [Undefined index: Object] NULL
