<?php
// One request of the threaded host, which sets $thread and $request first.
// Every thread runs this at the same time over the same stored items: it
// fetches each item, reads its elements by index and as properties, walks
// it with foreach (nested loops too), thaws it, wraps arrays of its own and
// loads this thread's per-request constant file through ini_set, and checks
// every value against what it must be. It ends with a "mismatch: WHAT" line
// per wrong value and "done COUNT".
require __DIR__ . '/items.php';

$problems = array();
$reports = array();

function check($ok, $what) {
    if (!$ok) mismatch($what);
}

function mismatch($what) {
    global $problems;
    $problems[] = $what;
}

// Engine reports are collected, and each step says which ones it expects.
function collect_report($level, $message) {
    global $reports;
    $reports[] = array($level, $message);
    return true;
}

// The reports since the last call must be, in order, of these levels and
// contain these texts.
function expect_reports($wanted, $what) {
    global $reports;
    $got = $reports;
    $reports = array();
    $same = count($got) == count($wanted);
    for ($i = 0; $same && $i < count($got); $i++) {
        $same = $got[$i][0] == $wanted[$i][0] && strpos($got[$i][1], $wanted[$i][1]) !== false;
    }
    if (!$same) mismatch("$what: reports " . listing($got) . ', wanted ' . listing($wanted));
}

// One line of text for a value of any kind (the engine here has no JSON).
function listing($value) {
    return preg_replace('/\s+/', ' ', var_export($value, true));
}

function describe($value) {
    if ($value instanceof FrozenArray) return 'FrozenArray of ' . count($value);
    return is_object($value) ? get_class($value) : var_export($value, true);
}

// $got is what the module handed out for $want: a FrozenArray for an array,
// an identical value otherwise.
function check_value($got, $want, $path) {
    if (is_array($want)) {
        check_frozen($got, $want, $path);
    } elseif ($got !== $want) {
        mismatch("$path: " . describe($got) . ' for ' . describe($want));
    }
}

function check_frozen($got, $want, $path) {
    if (!($got instanceof FrozenArray)) {
        mismatch("$path: " . describe($got) . ' where a FrozenArray belongs');
        return;
    }
    check(count($got) === count($want), "$path: count " . count($got));
    check((string)$got === 'FrozenArray[' . count($want) . ']', "$path: as text $got");
    check((bool)$got === (count($want) > 0), "$path: as boolean");
    check_walk($got, $want, $path);
    check_element_reads($got, $want, $path);
}

// foreach gives the keys in the table's order, with their types, and every
// value as it must be (nested arrays checked all the way down).
function check_walk($got, $want, $path) {
    $keys = array();
    foreach ($got as $key => $value) {
        $keys[] = $key;
        if (array_key_exists($key, $want)) check_value($value, $want[$key], "$path/$key");
    }
    if ($keys !== array_keys($want)) mismatch("$path: keys " . listing($keys));
}

// Each element by index, by isset and as a property; nested arrays only by
// their size here, since the walk checks them whole.
function check_element_reads($got, $want, $path) {
    foreach ($want as $key => $value) {
        check(isset($got[$key]) === ($value !== null), "$path/$key: isset");
        check_shallow($got[$key], $value, "$path/$key by index");
        if ($key !== '') check_shallow($got->$key, $value, "$path/$key as property");
    }
}

function check_shallow($got, $want, $path) {
    if (!is_array($want)) {
        check_value($got, $want, $path);
        return;
    }
    if (!($got instanceof FrozenArray && count($got) === count($want))) {
        mismatch("$path: " . describe($got));
    }
}

// A full copy: the first thaw of an instance says how much it copied, the
// next one nothing; the copies are equal and independent.
function check_thaw($frozen, $want, $name) {
    $first = $frozen->thaw($bytes);
    check($first === $want, "$name: thaw");
    check(is_int($bytes) && $bytes > 0, "$name: thaw reported $bytes bytes");
    $first['added'] = 1;
    $second = $frozen->thaw($bytes);
    check($second === $want, "$name: second thaw after changing the first");
    check($bytes === 0, "$name: second thaw reported $bytes bytes");
    check((array)$frozen === $want, "$name: as array");
}

function check_items() {
    foreach (stored_items() as $name => $want) {
        $frozen = vorel_fetch($name);
        check_value($frozen, $want, $name);
        check(vorel_fetch($name, true) === $want, "$name: fetched with thaw");
        if (is_array($want)) check_thaw($frozen, $want, $name);
    }
    check(vorel_fetch('Config') === null && vorel_fetch('no such item') === null,
          'fetch of items that are not stored');
    expect_reports(array(), 'reading the stored items');
}

// Two loops over one instance at once keep positions of their own: every
// inner walk sees all the keys, and the outer walk goes on where it was.
function check_nested_loops() {
    $config = vorel_fetch('config');
    $keys = array_keys(config_item());
    $outer_keys = array();
    foreach ($config as $outer => $unused) {
        $outer_keys[] = $outer;
        $inner_keys = array();
        foreach ($config as $inner => $unused_too) $inner_keys[] = $inner;
        if ($inner_keys !== $keys) mismatch("nested loops: inner walk under $outer");
    }
    if ($outer_keys !== $keys) mismatch('nested loops: outer walk ' . listing($outer_keys));
}

// Misses give their notices and null; writes throw and change nothing.
function check_refusals() {
    $config = vorel_fetch('config');
    check($config->missing === null, 'missing member reads as null');
    check($config['missing'] === null && $config[999] === null && $config['1'] === null,
          'misses read as null');
    expect_reports(array(array(E_NOTICE, 'Undefined index: missing'),
                         array(E_NOTICE, 'Undefined offset: 999'),
                         array(E_NOTICE, 'Undefined offset: 1')), 'misses');
    check($config['7'] === 'seven' && $config['-3'] === 'minus three' && $config->{'7'} === 'seven',
          'canonical integer strings read integer keys');
    $writes = array(
        array(function () use ($config) { $config['name'] = 'x'; }, 'Cannot set elements of a FrozenArray'),
        array(function () use ($config) { unset($config['name']); }, 'Cannot unset elements of a FrozenArray'),
        array(function () use ($config) { $config->name = 'x'; }, "Assigning to 'FrozenArray::name' is not allowed"),
    );
    foreach ($writes as $case) {
        $message = null;
        try { $case[0](); } catch (Exception $e) { $message = $e->getMessage(); }
        check($message === $case[1], "write refused with '$case[1]': got " . var_export($message, true));
    }
    check($config['name'] === 'vorel-app' && count($config) === count(config_item()),
          'config unchanged after refused writes');
}

// A script's own array, wrapped: readable like a stored one, alive after the
// script drops its variable, and untouched by later changes to the variable.
function check_wrapped($thread, $request) {
    $mine = array('thread' => $thread, 'request' => $request, 'label' => "t$thread-r$request",
                  'list' => range($request % 5, $request % 5 + 9),
                  'nested' => array('x' => array('y' => $thread * 100000 + $request)));
    $want = $mine;
    $wrapped = vorel_wrap($mine);
    unset($mine);
    check_value($wrapped, $want, 'wrapped');
    check_thaw($wrapped, $want, 'wrapped');

    $changing = $want;
    $before = vorel_wrap($changing);
    $changing['label'] = 'changed';
    $changing['list'][] = 'more';
    check($before['label'] === $want['label'] && count($before['list']) === 10,
          'wrapped array changed with the variable');
    check(vorel_wrap(42) === null && vorel_wrap('text') === null && vorel_wrap(null) === null,
          'wrap of values that are not arrays');
}

function check_constants($wanted, $what) {
    foreach ($wanted as $name => $want) {
        if (defined($name)) {
            check_value(constant($name), $want, "$what $name");
        } else {
            mismatch("$what $name: undefined");
        }
    }
}

function check_startup_constants() {
    check_constants(startup_constants(), 'startup constant');
    check(!defined('app_port'), 'constant names are case-sensitive');
    // Known when this file was compiled, so the compiler put the value in.
    check(APP_PORT === 8080 && APP_NAME === 'vorel test', 'startup constants in compiled code');
}

// This thread's file through ini_set; the constants of earlier requests on
// this thread must be gone, and a missing file is refused with a warning.
function check_request_constants($thread, $request) {
    $root = dirname(ini_get('vorel.data_path'));
    $parity = $request % 2;
    $file = request_constant_file($root, $thread, $parity);
    check(!defined('REQ_THREAD'), 'per-request constant left from an earlier request');
    if ($request % 8 == 3) {
        $missing = "$root/request/missing-$thread.ini";
        check(ini_set('vorel.per_request_ini', $missing) === false, 'ini_set of a missing file');
        expect_reports(array(array(E_WARNING, "vorel cannot read $missing")), 'missing file');
    }
    check(ini_set('vorel.per_request_ini', $file) !== false, "ini_set of $file");
    // The engine refuses the name with a notice of its own, then the module
    // says where the name came from.
    expect_reports(array(array(E_NOTICE, 'Constant APP_PORT already defined'),
                         array(E_NOTICE, "Constant 'APP_PORT' redefined in $file line 6")),
                   'per-request file that names a startup constant');
    check(ini_get('vorel.per_request_ini') === $file, 'setting after ini_set');
    check_constants(request_constants($thread, $parity), 'per-request constant');
    check(APP_PORT === 8080 && constant('APP_PORT') === 8080, 'startup constant kept its value');
}

set_error_handler('collect_report');
check(extension_loaded('vorel'), 'the module is loaded');
if (extension_loaded('vorel')) {
    check_startup_constants();
    check_request_constants($thread, $request);
    check_items();
    check_nested_loops();
    check_refusals();
    check_wrapped($thread, $request);
}
expect_reports(array(), 'end of request');
restore_error_handler();

foreach ($problems as $problem) echo 'mismatch: ', addcslashes($problem, "\0..\37"), "\n";
echo 'done ', count($problems), "\n";
