--TEST--
A subclass of FrozenArray cannot bring its own offsetGet: the method is final
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
class Lenient extends FrozenArray
{
    public function offsetGet($index)
    {
        return 'made up';
    }
}
echo "never\n";
?>
--EXPECTF--
Fatal error: Cannot override final method FrozenArray::offsetGet() in %s on line %d
