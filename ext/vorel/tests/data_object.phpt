--TEST--
A data file holding an object: refused with its class named, and the load bails out of startup
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/data-object
display_startup_errors=0
--FILE--
<?php
echo "the script never runs\n";
?>
--EXPECTF--
PHP Fatal error:  Unknown object of type 'Point' found in serialized hash in Unknown on line 0
PHP Fatal error:  Data corruption in %sfixtures%cdata-object%cb.data, bailing out in Unknown on line 0%A
