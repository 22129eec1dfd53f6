--TEST--
FrozenArray reads: elements, nested views, isset, empty, count, string form, casts, property reads
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/views
--FILE--
<?php
$c = vorel_fetch('config');
var_dump(get_class($c), $c instanceof ArrayAccess, $c instanceof Countable);

echo "-- elements\n";
var_dump($c['name'], $c['ratio'], $c['debug'], $c[7], $c['7'], $c[-3], $c['-3']);
var_dump($c['db']['host'], $c['db']['opts']['ssl']);
$db = $c['db'];
var_dump(get_class($db), $db === $c['db']);      // every read makes a view of its own
var_dump($c['none']);                            // a stored null: no notice
var_dump($c['missing'], $c[99], $c->offsetGet('missing'));

echo "-- isset and empty\n";
$cases = array('name', 'none', 'zero', 'blank', 'debug', 'missing', 7, '7', 'db');
foreach ($cases as $key) {
    printf("%-8s isset %-5s empty %-5s offsetExists %s\n", var_export($key, true),
        var_export(isset($c[$key]), true), var_export(empty($c[$key]), true),
        var_export($c->offsetExists($key), true));
}
var_dump(isset($c['db']['host']), isset($c['db']['nope']), empty($c['db']['port']));

echo "-- count and string form\n";
$list = vorel_fetch('list');
var_dump(count($c), $c->count(), count($c, COUNT_RECURSIVE), count($db), count($list));
var_dump((string) $c, "$list", $db . '', $list->__toString());
$empty = vorel_wrap(array());
var_dump(count($empty), (string) $empty);

echo "-- casts\n";
var_dump((bool) $c, (bool) $empty, (array) $db);
var_dump((int) $db);

echo "-- property reads\n";
var_dump($c->name, $c->db->host, $c->{'7'}, $c->{-3}, $c->{7});
var_dump($c->missing, $c->none);                 // null, no notice
// isset and empty on a member are the engine's own: a view has no properties
var_dump(isset($c->name), empty($c->name), property_exists($c, 'name'));
var_dump(get_class($c->db), $c->db === $c->db);

echo "-- clones read the same table, and live apart\n";
$clone = clone $db;
unset($db);
var_dump(get_class($clone), $clone['host'], count($clone));
$second = clone $clone;
unset($clone);
var_dump($second['port'], vorel_fetch('config')['db']['host']);
?>
--EXPECTF--
string(11) "FrozenArray"
bool(true)
bool(true)
-- elements
string(5) "vorel"
float(0.25)
bool(false)
string(5) "seven"
string(5) "seven"
string(11) "minus three"
string(11) "minus three"
string(9) "localhost"
bool(true)
string(11) "FrozenArray"
bool(false)
NULL

Notice: Undefined index: missing in %s on line %d

Notice: Undefined offset: 99 in %s on line %d

Notice: Undefined index: missing in %s on line %d
NULL
NULL
NULL
-- isset and empty
'name'   isset true  empty false offsetExists true
'none'   isset false empty true  offsetExists false
'zero'   isset true  empty true  offsetExists true
'blank'  isset true  empty true  offsetExists true
'debug'  isset true  empty true  offsetExists true
'missing' isset false empty true  offsetExists false
7        isset true  empty false offsetExists true
'7'      isset true  empty false offsetExists true
'db'     isset true  empty false offsetExists true
bool(true)
bool(false)
bool(false)
-- count and string form
int(10)
int(10)
int(10)
int(3)
int(12)
string(15) "FrozenArray[10]"
string(15) "FrozenArray[12]"
string(14) "FrozenArray[3]"
string(15) "FrozenArray[12]"
int(0)
string(14) "FrozenArray[0]"
-- casts
bool(true)
bool(false)
array(3) {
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

Notice: Object of class FrozenArray could not be converted to int in %s on line %d
int(1)
-- property reads
string(5) "vorel"
string(9) "localhost"
string(5) "seven"
string(11) "minus three"
string(5) "seven"
NULL
NULL
bool(false)
bool(true)
bool(false)
string(11) "FrozenArray"
bool(false)
-- clones read the same table, and live apart
string(11) "FrozenArray"
string(9) "localhost"
int(3)
int(5432)
string(9) "localhost"
