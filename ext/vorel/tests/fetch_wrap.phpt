--TEST--
vorel_fetch and vorel_wrap: views or copies of stored items, views of a script's arrays, argument errors
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/views
--FILE--
<?php
echo "-- scalars come back equal, with or without thaw\n";
var_dump(vorel_fetch('int'), vorel_fetch('int', true));
var_dump(vorel_fetch('string') === "a\0b c", vorel_fetch('string', true) === "a\0b c");

echo "-- an array: a view, or with thaw a plain array that the script may change\n";
$view = vorel_fetch('config');
$copy = vorel_fetch('config', true);
var_dump(get_class($view), is_array($copy), $copy === $view->thaw());
$copy['name'] = 'changed';
unset($copy['db']);
var_dump(vorel_fetch('config')['name'], count(vorel_fetch('config', true)));
var_dump(vorel_fetch('config') === vorel_fetch('config'));   // a new view on every fetch

echo "-- names that are not stored\n";
var_dump(vorel_fetch('missing'), vorel_fetch('INT'), vorel_fetch('int.data'), vorel_fetch(''));
var_dump(vorel_fetch("int\0"));

echo "-- vorel_wrap keeps the script's array alive, and does not see later changes\n";
$array = array('k' => 'v', 'list' => array(1, 2));
$wrapped = vorel_wrap($array);
$list = $wrapped['list'];
$array['k'] = 'changed';
$array['new'] = 1;
unset($array);
var_dump($wrapped['k'], count($wrapped), isset($wrapped['new']));
unset($wrapped);
var_dump($list[1], count($list));                // a nested view outlives its parent

echo "-- vorel_wrap of what is not an array gives null\n";
var_dump(vorel_wrap('text'), vorel_wrap(1), vorel_wrap(null), vorel_wrap(1.5), vorel_wrap(false));
var_dump(get_class(vorel_wrap(array())), count(vorel_wrap(array())));

echo "-- argument errors are the engine's\n";
var_dump(vorel_fetch(), vorel_fetch(array()), vorel_fetch('int', true, 3), vorel_wrap(), vorel_wrap(1, 2));
?>
--EXPECTF--
-- scalars come back equal, with or without thaw
int(42)
int(42)
bool(true)
bool(true)
-- an array: a view, or with thaw a plain array that the script may change
string(11) "FrozenArray"
bool(true)
bool(true)
string(5) "vorel"
int(10)
bool(false)
-- names that are not stored
NULL
NULL
NULL
NULL
NULL
-- vorel_wrap keeps the script's array alive, and does not see later changes
string(1) "v"
int(2)
bool(false)
int(2)
int(2)
-- vorel_wrap of what is not an array gives null
NULL
NULL
NULL
NULL
NULL
string(11) "FrozenArray"
int(0)
-- argument errors are the engine's

Warning: vorel_fetch() expects at least 1 parameter, 0 given in %s on line %d

Warning: vorel_fetch() expects parameter 1 to be string, array given in %s on line %d

Warning: vorel_fetch() expects at most 2 parameters, 3 given in %s on line %d

Warning: vorel_wrap() expects exactly 1 parameter, 0 given in %s on line %d

Warning: vorel_wrap() expects exactly 1 parameter, 2 given in %s on line %d
NULL
NULL
NULL
NULL
NULL
