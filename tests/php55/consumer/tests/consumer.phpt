--TEST--
Another extension reaches FrozenArray through frozen_array_get_ce and frozen_array_new: instances that show no table
--SKIPIF--
<?php
if (!extension_loaded("vorel")) die("skip vorel not loaded");
if (!extension_loaded("consumer")) die("skip consumer not loaded");
?>
--FILE--
<?php
var_dump(consumer_class_name());

echo "-- an instance without a table\n";
$empty = consumer_new();
var_dump(get_class($empty), count($empty), isset($empty['a']), $empty['a'], $empty->a);
var_dump((bool) $empty, is_string((string) $empty));
var_dump($empty->thaw($bytes), $bytes, $empty->thaw(), count((array) $empty));
foreach ($empty as $value) echo "never\n";
$clone = clone $empty;
var_dump(get_class($clone), count($clone));
try {
    $empty->x = 1;
} catch (Exception $e) {
    echo $e->getMessage(), "\n";
}
try {
    $empty['x'] = 1;
} catch (Exception $e) {
    echo $e->getMessage(), "\n";
}

echo "-- a subclass: its own methods, and messages that name it\n";
class Counted extends FrozenArray
{
    public function count() { return 5; }
    public function hello() { return 'hello from ' . get_class($this); }
}
$sub = consumer_new('Counted');
var_dump(get_class($sub), $sub instanceof FrozenArray, count($sub), $sub->hello(), $sub['a']);
try {
    $sub->x = 1;
} catch (Exception $e) {
    echo $e->getMessage(), "\n";
}
try {
    $r = &$sub->y;
} catch (Exception $e) {
    echo $e->getMessage(), "\n";
}

echo "-- classes that are not FrozenArray\n";
var_dump(consumer_new('stdClass'), consumer_new('NoSuchClass'));
?>
--EXPECTF--
string(11) "FrozenArray"
-- an instance without a table
string(11) "FrozenArray"
int(-1)
bool(false)
NULL
NULL
bool(false)
bool(true)
array(0) {
}
int(0)
array(0) {
}
int(0)
string(11) "FrozenArray"
int(-1)
Assigning to 'FrozenArray::x' is not allowed
Cannot set elements of a FrozenArray
-- a subclass: its own methods, and messages that name it
string(7) "Counted"
bool(true)
int(5)
string(18) "hello from Counted"
NULL
Assigning to 'Counted::x' is not allowed
Referencing member variable 'Counted::y' is not allowed
-- classes that are not FrozenArray

Warning: consumer_new(): stdClass is not a FrozenArray in %s on line %d

Warning: consumer_new(): no class NoSuchClass in %s on line %d
NULL
NULL
