--TEST--
Integer constants beyond 32 bits keep their value where the engine's integer has 64 bits
--SKIPIF--
<?php
if (!extension_loaded("vorel")) die("skip vorel not loaded");
if (PHP_INT_SIZE != 8) die("skip 64-bit integers only");
?>
--INI--
vorel.ini_path={PWD}/fixtures/constants-wide
--FILE--
<?php
var_dump(BIG, NEG_BIG, EDGE, FBIG);
?>
--EXPECT--
int(9999999999)
int(-9999999999)
int(2147483648)
float(9999999999)
