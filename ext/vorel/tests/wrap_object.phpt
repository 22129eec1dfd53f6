--TEST--
vorel_wrap refuses objects, FrozenArray views included, with a fatal error
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
$view = vorel_wrap(array(1));
echo "wrapping a view\n";
vorel_wrap($view);
echo "never\n";
?>
--EXPECTF--
wrapping a view

Fatal error: Object is not a valid frozen array data type in %s on line %d
