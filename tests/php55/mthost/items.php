<?php
// What the threaded run stores and what its requests must read back: the
// writer serializes these values into the data files, and every request
// builds them again to compare with what the module hands out.

// Item name => value; every name is stored as NAME.data.
function stored_items() {
    return array(
        'config' => config_item(),
        'table' => table_item(400),
        'squares' => squares_item(300),
        'deep' => deep_item(30),
        'motd' => "hello from the store\n",
        'answer' => 42,
        'pi' => 3.141592653589793,
        'yes' => true,
        'no' => false,
        'nil' => null,
        'blank' => '',
    );
}

// Every kind of key and scalar in one table: integer keys (negative too), a
// string key that looks like a number but is not canonical, the empty key,
// a string with a zero byte, the widest integer, a float near the bottom.
function config_item() {
    return array(
        'db' => array('host' => 'db.internal', 'port' => 5432,
                      'replicas' => array('r1', 'r2', 'r3')),
        'name' => 'vorel-app',
        'ratio' => 0.75,
        'debug' => false,
        'on' => true,
        'nothing' => null,
        7 => 'seven',
        -3 => 'minus three',
        '01' => 'string key 01',
        '' => 'empty key',
        'empty' => array(),
        'binary' => "a\0b\xff",
        'widest' => PHP_INT_MAX,
        'tiny' => -1.5e-300,
    );
}

function table_item($rows) {
    $table = array();
    for ($i = 0; $i < $rows; $i++) {
        $table["row$i"] = array('id' => $i, 'name' => "name-$i", 'score' => $i * 1.5,
                                'tags' => array('t' . ($i % 7), 'u' . ($i % 11)),
                                'odd' => $i % 2 == 1);
    }
    return $table;
}

function squares_item($count) {
    $squares = array();
    for ($i = 0; $i < $count; $i++) $squares[] = $i * $i;
    return $squares;
}

// Nested $levels deep: each level holds its number and the next level.
function deep_item($levels) {
    $deep = array('level' => $levels, 'leaf' => 'bottom');
    for ($level = $levels - 1; $level >= 0; $level--) {
        $deep = array('level' => $level, 'next' => $deep);
    }
    return $deep;
}

// The constants of the startup folder's one file, by name.
function startup_constants() {
    return array('APP_PORT' => 8080, 'APP_NAME' => 'vorel test', 'APP_RATIO' => 0.25,
                 'APP_ON' => true, 'APP_OFF' => false, 'APP_PLAIN' => 'plain');
}

// The per-request constant file of one thread, by the parity of its request.
function request_constant_file($root, $thread, $parity) {
    return "$root/request/thread-$thread-$parity.ini";
}

function request_constants($thread, $parity) {
    return array('REQ_THREAD' => $thread, 'REQ_LABEL' => "thread $thread",
                 'REQ_HALF' => $thread + 0.5, 'REQ_ODD' => $thread % 2 == 1,
                 'REQ_PARITY' => $parity);
}
