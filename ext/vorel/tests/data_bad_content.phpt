--TEST--
A data file that does not decode stops the scan; the items before it stay, and the engine's classes are untouched
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/data-garbage
display_startup_errors=0
--FILE--
<?php
var_dump(vorel_fetch('a'), vorel_fetch('b'), vorel_fetch('c'));
// the decoder ran with a class table of its own: the engine's is back
var_dump(class_exists('ArrayObject'), get_class(new ArrayObject(array())));
var_dump(unserialize('O:8:"stdClass":1:{s:1:"x";i:1;}'));
// no data file is left open (Linux shows a process's open files in /proc)
$open = array();
foreach (glob('/proc/self/fd/*') as $fd) {
    if (strpos((string) @readlink($fd), 'data-garbage') !== false) $open[] = readlink($fd);
}
var_dump($open);
?>
--EXPECTF--
PHP Fatal error:  Unable to add %sfixtures%cdata-garbage%cb.data to the vorel data hash in Unknown on line 0
string(6) "before"
NULL
NULL
bool(true)
string(11) "ArrayObject"
object(stdClass)#%d (1) {
  ["x"]=>
  int(1)
}
array(0) {
}
