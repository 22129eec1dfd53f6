--TEST--
FrozenArray keys where the engine's integer has 32 bits: only -2147483648 to 2147483647 name integer keys, and nothing wraps
--SKIPIF--
<?php
if (!extension_loaded("vorel")) die("skip vorel not loaded");
if (PHP_INT_SIZE != 4) die("skip 32-bit integers only");
?>
--FILE--
<?php
set_error_handler(function ($level, $message) { echo "[$message] "; });
$w = vorel_wrap(array(1 => 'one', 2147483647 => 'max', -2147483647 - 1 => 'min',
                      '2147483648' => 'string above', '4294967297' => 'string that would wrap to 1',
                      '-2147483649' => 'string below', '2999999999' => 'string 2999999999'));
foreach (array('2147483647', '-2147483648', '2147483648', '4294967297', '-2147483649',
               '2999999999', '3000000000', '12345678901') as $index) {
    echo var_export($index, true), ': ', var_export($w[$index], true), "\n";
}
?>
--EXPECT--
'2147483647': 'max'
'-2147483648': 'min'
'2147483648': 'string above'
'4294967297': 'string that would wrap to 1'
'-2147483649': 'string below'
'2999999999': 'string 2999999999'
'3000000000': [Undefined index: 3000000000] NULL
'12345678901': [Undefined index: 12345678901] NULL
