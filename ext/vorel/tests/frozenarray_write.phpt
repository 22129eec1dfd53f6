--TEST--
FrozenArray refuses every write: elements, nested elements, properties, references, serialization; the view stays as it was
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
$script = array('a' => 1, 'n' => array(1), 's' => 'str');
$w = vorel_wrap($script);
$tries = array(
    'set'                 => function () use ($w) { $w['a'] = 2; },
    'append'              => function () use ($w) { $w[] = 2; },
    'unset'               => function () use ($w) { unset($w['a']); },
    'nested set'          => function () use ($w) { $w['n'][0] = 2; },
    'nested append'       => function () use ($w) { $w['n'][] = 2; },
    'compound assignment' => function () use ($w) { $w['a'] .= 'x'; },
    'increment'           => function () use ($w) { $w['a']++; },
    'reference'           => function () use ($w) { $r = &$w['a']; $r = 5; },
    'append to a scalar'  => function () use ($w) { $w['a'][] = 2; },
    'property'            => function () use ($w) { $w->x = 1; },
    'existing property'   => function () use ($w) { $w->a = 1; },
    'property increment'  => function () use ($w) { $w->a++; },
    'property reference'  => function () use ($w) { $r = &$w->x; },
    'property unset'      => function () use ($w) { unset($w->a); },
    'offsetSet'           => function () use ($w) { $w->offsetSet('a', 2); },
    'offsetSet, no args'  => function () use ($w) { $w->offsetSet(); },
    'offsetUnset'         => function () use ($w) { $w->offsetUnset('a'); },
    'offsetUnset, no args'=> function () use ($w) { $w->offsetUnset(); },
    'serialize'           => function () use ($w) { serialize($w); },
    'unserialize'         => function () { unserialize('C:11:"FrozenArray":0:{}'); },
);
foreach ($tries as $name => $try) {
    echo "-- $name\n";
    try {
        $try();
        echo "no exception\n";
    } catch (Exception $e) {
        echo get_class($e), ' (code ', $e->getCode(), '): ', $e->getMessage(), "\n";
    }
}
echo "-- unchanged\n";
var_dump(count($w), $w['a'], $w->a, $w['n'][0], count($w['n']), $w['s']);
var_dump($script === array('a' => 1, 'n' => array(1), 's' => 'str'));
?>
--EXPECTF--
-- set
Exception (code 0): Cannot set elements of a FrozenArray
-- append
Exception (code 0): Cannot set elements of a FrozenArray
-- unset
Exception (code 0): Cannot unset elements of a FrozenArray
-- nested set
Exception (code 0): Cannot set elements of a FrozenArray
-- nested append
Exception (code 0): Cannot set elements of a FrozenArray
-- compound assignment
Exception (code 0): Cannot set elements of a FrozenArray
-- increment

Notice: Indirect modification of overloaded element of FrozenArray has no effect in %s on line %d
no exception
-- reference

Notice: Indirect modification of overloaded element of FrozenArray has no effect in %s on line %d
no exception
-- append to a scalar

Notice: Indirect modification of overloaded element of FrozenArray has no effect in %s on line %d

Warning: Cannot use a scalar value as an array in %s on line %d
no exception
-- property
Exception (code 0): Assigning to 'FrozenArray::x' is not allowed
-- existing property
Exception (code 0): Assigning to 'FrozenArray::a' is not allowed
-- property increment
Exception (code 0): Assigning to 'FrozenArray::a' is not allowed
-- property reference
Exception (code 0): Referencing member variable 'FrozenArray::x' is not allowed
-- property unset
no exception
-- offsetSet
Exception (code 0): Cannot set elements of a FrozenArray
-- offsetSet, no args
Exception (code 0): Cannot set elements of a FrozenArray
-- offsetUnset
Exception (code 0): Cannot unset elements of a FrozenArray
-- offsetUnset, no args
Exception (code 0): Cannot unset elements of a FrozenArray
-- serialize
Exception (code 0): Serialization of 'FrozenArray' is not allowed
-- unserialize
Exception (code 0): Unserialization of 'FrozenArray' is not allowed
-- unchanged
int(3)
int(1)
int(1)
int(1)
int(1)
string(3) "str"
bool(true)
