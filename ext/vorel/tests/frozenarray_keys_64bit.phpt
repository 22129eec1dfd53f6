--TEST--
FrozenArray keys beyond 32 bits name integer keys where the engine's integer has 64 bits
--SKIPIF--
<?php
if (!extension_loaded("vorel")) die("skip vorel not loaded");
if (PHP_INT_SIZE != 8) die("skip 64-bit integers only");
?>
--FILE--
<?php
$w = vorel_wrap(array(2147483648 => 'above 32 bits', -2147483649 => 'below 32 bits',
                      PHP_INT_MAX => 'max', '9223372036854775808' => 'string: above max'));
foreach (array('2147483648', '-2147483649', '9223372036854775807', '9223372036854775808',
               2147483648, PHP_INT_MAX) as $index) {
    echo var_export($index, true), ': ', var_export($w[$index], true), ' ', var_export($w->{$index}, true), "\n";
}
var_dump(isset($w['9223372036854775807']), isset($w[PHP_INT_MAX]));
?>
--EXPECT--
'2147483648': 'above 32 bits' 'above 32 bits'
'-2147483649': 'below 32 bits' 'below 32 bits'
'9223372036854775807': 'max' 'max'
'9223372036854775808': 'string: above max' 'string: above max'
2147483648: 'above 32 bits' 'above 32 bits'
9223372036854775807: 'max' 'max'
bool(true)
bool(true)
