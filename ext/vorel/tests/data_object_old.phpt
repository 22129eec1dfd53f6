--TEST--
A data file holding an object in the decoder's older form ("o:", a stdClass): refused like any object
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/data-object-old
display_startup_errors=0
--FILE--
<?php
echo "the script never runs\n";
?>
--EXPECTF--
PHP Fatal error:  Unknown object of type 'stdClass' found in serialized hash in Unknown on line 0
PHP Fatal error:  Data corruption in %sfixtures%cdata-object-old%ca.data, bailing out in Unknown on line 0%A
