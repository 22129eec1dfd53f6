--TEST--
FrozenArray iteration and dumps: foreach with keys in table order, nested views, loops of their own; var_dump, print_r, var_export
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/views
--FILE--
<?php
$c = vorel_fetch('config');
foreach ($c as $key => $value) {
    echo var_export($key, true), ' => ', is_object($value) ? get_class($value) . ' of ' . count($value) : var_export($value, true), "\n";
}

echo "-- two loops over one view run apart\n";
$w = vorel_wrap(array('a' => 1, 'b' => 2));
foreach ($w as $outer => $x) {
    foreach ($w as $inner => $y) echo "$outer$inner ";
}
echo "\n";

echo "-- the wrapped array's own position does not move\n";
$a = array(10, 20, 30);
next($a);
foreach (vorel_wrap($a) as $v) {}
var_dump(current($a));

echo "-- nested views of a wrapped array outlive it, also those that take the record of a value the loop let go of\n";
$a = array(array('a'), array('b'), 'c', array('d'));
$w = vorel_wrap($a);
$kept = array();
foreach ($w as $k => $v) {
    if ($k % 2) $kept[] = $v;
    unset($v);
}
unset($w, $a);
$reuse = array();
for ($i = 0; $i < 200; $i++) $reuse[] = array('x' . $i);
foreach ($kept as $view) foreach ($view as $x) echo $x;
echo "\n";
unset($kept, $reuse);

echo "-- nothing to walk\n";
foreach (vorel_wrap(array()) as $v) echo "never\n";
echo "done\n";

echo "-- dumps show the elements\n";
$db = $c['db'];
var_dump($db);
print_r($db);
echo "\n";
var_export($db);
echo "\n";
var_dump(vorel_wrap(array()));
?>
--EXPECTF--
'db' => FrozenArray of 3
'debug' => false
'name' => 'vorel'
'tags' => FrozenArray of 2
'ratio' => 0.25
'none' => NULL
'zero' => 0
'blank' => ''
7 => 'seven'
-3 => 'minus three'
-- two loops over one view run apart
aa ab ba bb 
-- the wrapped array's own position does not move
int(20)
-- nested views of a wrapped array outlive it, also those that take the record of a value the loop let go of
bd
-- nothing to walk
done
-- dumps show the elements
object(FrozenArray)#%d (3) {
  ["host"]=>
  string(9) "localhost"
  ["port"]=>
  int(5432)
  ["opts"]=>
  array(1) {
    ["ssl"]=>
    bool(true)
  }
}
FrozenArray Object
(
    [host] => localhost
    [port] => 5432
    [opts] => Array
        (
            [ssl] => 1
        )

)

FrozenArray::__set_state(array(
   'host' => 'localhost',
   'port' => 5432,
   'opts' => 
  array (
    'ssl' => true,
  ),
))
object(FrozenArray)#%d (0) {
}
