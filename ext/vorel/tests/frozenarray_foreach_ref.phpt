--TEST--
FrozenArray: foreach by reference ends the script with the engine's fatal error
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
$w = vorel_wrap(array(1, 2));
foreach ($w as &$v) {
    echo "never\n";
}
echo "never either\n";
?>
--EXPECTF--
Fatal error: An iterator cannot be used with foreach by reference in %s on line %d
