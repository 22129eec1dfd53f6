<?php
// php cell.php METHOD N DATA ROUND_SECONDS ROUNDS
// One cell of the real-engine benchmark, in a fresh process: nanoseconds per
// operation on the N-element config in DATA/nN, as one result line. Every
// operation's result goes into a sum that is checked, so none of it can be
// skipped. METHOD is one of:
//   fetch:   vorel_fetch, opcache_include, apcu_fetch, unserialize,
//            arrayobject (new ArrayObject of the script's array), each + one read
//   thaw:    vorel_thaw (vorel_fetch with thaw) + one read
//   held:    vorel_held, arrayobject_held, array_held: one read of an object
//            or array that the script already holds
//   foreach: vorel_foreach, arrayobject_foreach, array_foreach: per element
require __DIR__ . '/common.php';

if ($argc != 6) {
    fail("usage: php cell.php METHOD N DATA ROUND_SECONDS ROUNDS");
}
list(, $method, $n, $data, $round_seconds, $rounds) = $argv;
$n = (int)$n;
$dir = config_dir($data, $n);
$args = array(
    'name' => 'config',
    'key' => read_key($n),
    'data_file' => "$dir/config.data",
    'php_file' => "$dir/config.php",
    'want' => read_value($n),
);
$loop = "loop_$method";
$setup = "setup_$method";
if (!function_exists($loop)) {
    fail("cell.php: no method $method");
}
if (function_exists($setup)) {
    $args = $setup($args);
}
// Each read adds 1 when it gave the right value; a walk adds 1 per element.
$per_call = 1;
$elements = 1;
if (substr($method, -8) == '_foreach') {
    $elements = count(unserialize(file_get_contents($args['data_file'])));
    $per_call = $elements;
}
$result = measure($loop, $args, $per_call, (float)$round_seconds, (int)$rounds);
// A walk is reported per element.
foreach (array('ns', 'min', 'max') as $field) {
    $result[$field] /= $elements;
}
report_line(array('method' => $method, 'n' => $n) + $result);

// ---- setups: what the loop reads, prepared and checked once ----------------

function script_array($args)
{
    $a = unserialize(file_get_contents($args['data_file']));
    if (!is_array($a)) {
        fail("$args[data_file] does not decode");
    }
    return $a;
}

function setup_vorel_fetch($args)
{
    if (!function_exists('vorel_fetch')) {
        fail('vorel is not loaded');
    }
    $c = vorel_fetch($args['name']);
    if (!($c instanceof FrozenArray) || count($c) != count(script_array($args))) {
        fail("vorel holds no item $args[name] of the data file's size");
    }
    return $args;
}

function setup_vorel_thaw($args)
{
    return setup_vorel_fetch($args);
}

function setup_opcache_include($args)
{
    $c = include $args['php_file'];
    if ($c !== script_array($args)) {
        fail("$args[php_file] differs from $args[data_file]");
    }
    $status = function_exists('opcache_get_status') ? opcache_get_status(true) : false;
    if (!$status || !isset($status['scripts'][realpath($args['php_file'])])) {
        fail("OPcache does not hold $args[php_file]");
    }
    return $args;
}

function setup_apcu_fetch($args)
{
    if (!function_exists('apcu_store') || !apcu_store($args['name'], script_array($args))) {
        fail("APCu cannot store $args[data_file]");
    }
    if (apcu_fetch($args['name']) !== script_array($args)) {
        fail('APCu gives back another array');
    }
    return $args;
}

function setup_arrayobject($args)
{
    $args['array'] = script_array($args);
    return $args;
}

function setup_vorel_held($args)
{
    $args = setup_vorel_fetch($args);
    $args['held'] = vorel_fetch($args['name']);
    return $args;
}

function setup_arrayobject_held($args)
{
    $args['held'] = new ArrayObject(script_array($args));
    return $args;
}

function setup_array_held($args)
{
    $args['held'] = script_array($args);
    return $args;
}

function setup_vorel_foreach($args)
{
    return setup_vorel_held($args);
}

function setup_arrayobject_foreach($args)
{
    return setup_arrayobject_held($args);
}

function setup_array_foreach($args)
{
    return setup_array_held($args);
}

// ---- loops: $times operations, the sum of what each one read ----------------
//
// Each method's operation is written out in a loop of its own, not passed in
// as a callable: a call per operation would cost more than the fastest
// operations measured here.

function loop_vorel_fetch($times, $args)
{
    $name = $args['name'];
    $key = $args['key'];
    $want = $args['want'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        $c = vorel_fetch($name);
        $sum += $c[$key] === $want;
    }
    return $sum;
}

function loop_vorel_thaw($times, $args)
{
    $name = $args['name'];
    $key = $args['key'];
    $want = $args['want'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        $c = vorel_fetch($name, true);
        $sum += $c[$key] === $want;
    }
    return $sum;
}

function loop_opcache_include($times, $args)
{
    $file = $args['php_file'];
    $key = $args['key'];
    $want = $args['want'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        $c = include $file;
        $sum += $c[$key] === $want;
    }
    return $sum;
}

function loop_apcu_fetch($times, $args)
{
    $name = $args['name'];
    $key = $args['key'];
    $want = $args['want'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        $c = apcu_fetch($name);
        $sum += $c[$key] === $want;
    }
    return $sum;
}

function loop_unserialize($times, $args)
{
    $file = $args['data_file'];
    $key = $args['key'];
    $want = $args['want'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        $c = unserialize(file_get_contents($file));
        $sum += $c[$key] === $want;
    }
    return $sum;
}

function loop_arrayobject($times, $args)
{
    $a = $args['array'];
    $key = $args['key'];
    $want = $args['want'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        $c = new ArrayObject($a);
        $sum += $c[$key] === $want;
    }
    return $sum;
}

// The three held reads and the three walks are one loop each over what the
// setup put in $args['held'].
function loop_held($times, $args)
{
    $c = $args['held'];
    $key = $args['key'];
    $want = $args['want'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        $sum += $c[$key] === $want;
    }
    return $sum;
}

function loop_vorel_held($times, $args)
{
    return loop_held($times, $args);
}

function loop_arrayobject_held($times, $args)
{
    return loop_held($times, $args);
}

function loop_array_held($times, $args)
{
    return loop_held($times, $args);
}

function loop_walk($times, $args)
{
    $c = $args['held'];
    $sum = 0;
    for ($i = 0; $i < $times; $i++) {
        foreach ($c as $k => $v) {
            $sum += $v !== null;
        }
    }
    return $sum;
}

function loop_vorel_foreach($times, $args)
{
    return loop_walk($times, $args);
}

function loop_arrayobject_foreach($times, $args)
{
    return loop_walk($times, $args);
}

function loop_array_foreach($times, $args)
{
    return loop_walk($times, $args);
}
