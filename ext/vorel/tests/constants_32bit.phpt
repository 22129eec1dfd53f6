--TEST--
Integer constants beyond 32 bits stop at the limits where the engine's integer has 32 bits; floats keep them
--SKIPIF--
<?php
if (!extension_loaded("vorel")) die("skip vorel not loaded");
if (PHP_INT_SIZE != 4) die("skip 32-bit integers only");
?>
--INI--
vorel.ini_path={PWD}/fixtures/constants-wide
--FILE--
<?php
var_dump(BIG, NEG_BIG, EDGE, FBIG);
?>
--EXPECT--
int(2147483647)
int(-2147483648)
int(2147483647)
float(9999999999)
