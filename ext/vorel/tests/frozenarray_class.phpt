--TEST--
The FrozenArray class: its interfaces and methods as the engine sees them; it cannot be constructed
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
$class = new ReflectionClass('FrozenArray');
var_dump($class->isInternal(), $class->isFinal(), $class->getParentClass());
echo implode(' ', $class->getInterfaceNames()), "\n";
foreach ($class->getMethods() as $method) {
    $params = array();
    foreach ($method->getParameters() as $p) {
        $params[] = ($p->isPassedByReference() ? '&$' : '$') . $p->getName();
    }
    printf("%-28s %-12s required %d (%s)\n", implode(' ', Reflection::getModifierNames($method->getModifiers())),
        $method->getName(), $method->getNumberOfRequiredParameters(), implode(', ', $params));
}
var_dump($class->getProperties());
new FrozenArray();
?>
--EXPECTF--
bool(true)
bool(false)
bool(false)
ArrayAccess Countable
final private                __construct  required 0 ()
public                       count        required 0 ()
final public                 offsetExists required 1 ($index)
final public                 offsetGet    required 1 ($index)
final public                 offsetSet    required 2 ($index, $newval)
final public                 offsetUnset  required 1 ($index)
public                       __toString   required 0 ()
public                       thaw         required 1 (&$allocated)
array(0) {
}

Fatal error: Call to private FrozenArray::__construct() from invalid context in %s on line %d
