--TEST--
FrozenArray over an array that its holder keeps by reference: the copy is the recursion marker
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
$inner = array(1, 2);
$outer = array('r' => &$inner);
$view = vorel_wrap($outer)['r'];
var_dump(get_class($view), count($view), $view[1]);   // reads go to the table
var_dump($view->thaw($bytes), $bytes);
var_dump($view);
?>
--EXPECT--
string(11) "FrozenArray"
int(2)
int(2)
string(13) "**RECURSION**"
int(0)
object(FrozenArray)#2 (0) {
}
