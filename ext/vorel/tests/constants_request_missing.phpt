--TEST--
A per-request constant file that cannot be read: a warning at request startup, and the script runs
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.per_request_ini={PWD}/fixtures/missing.ini
--FILE--
<?php
echo "running\n";
?>
--EXPECTF--
Warning: vorel cannot read %sfixtures%cmissing.ini in Unknown on line 0
running
