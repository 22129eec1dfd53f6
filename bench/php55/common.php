<?php
// Shared by the real-engine benchmark scripts (PHP 5.5 syntax: they run in
// the engine's own CLI): the data every method reads, the key every method
// asks for, and the timing loop.

// config of N: "k0" => "value-0" ... "k{N-1}", then "nested" => ten strings.
function make_config($n)
{
    $config = array();
    for ($i = 0; $i < $n; $i++) {
        $config["k$i"] = "value-$i";
    }
    $nested = array();
    for ($i = 0; $i < 10; $i++) {
        $nested["n$i"] = "nested-$i";
    }
    $config["nested"] = $nested;
    return $config;
}

// The element every method reads: the middle one, so that no method gains
// from a key at either end of the table.
function read_key($n)
{
    return "k" . (int)($n / 2);
}

function read_value($n)
{
    return "value-" . (int)($n / 2);
}

// The folder of the N-element config: config.data (the engine's serialize())
// and config.php (a file that returns the same array, for OPcache).
function config_dir($data, $n)
{
    return "$data/n$n";
}

function fail($message)
{
    fwrite(STDERR, "$message\n");
    exit(1);
}

// Times $loop($times, $args), which returns a sum that must equal
// $times * $per_call. The count doubles until one round takes $round_seconds;
// then $rounds rounds of that count are timed and their median returned, in
// nanoseconds per call, with the spread beside it.
function measure($loop, $args, $per_call, $round_seconds, $rounds)
{
    $times = 1;
    while (true) {
        $elapsed = timed_round($loop, $args, $times, $per_call);
        if ($elapsed >= $round_seconds || $times >= (1 << 30)) {
            break;
        }
        $times = $elapsed > $round_seconds / 64
            ? max($times + 1, (int)ceil($times * $round_seconds / $elapsed))
            : $times * 2;
    }
    $ns = array();
    for ($r = 0; $r < $rounds; $r++) {
        $ns[] = timed_round($loop, $args, $times, $per_call) * 1e9 / $times;
    }
    sort($ns);
    return array(
        'ns' => $ns[(int)(count($ns) / 2)],
        'min' => $ns[0],
        'max' => $ns[count($ns) - 1],
        'times' => $times,
        'rounds' => $rounds,
    );
}

function timed_round($loop, $args, $times, $per_call)
{
    $start = microtime(true);
    $sum = $loop($times, $args);
    $elapsed = microtime(true) - $start;
    if ($sum !== $times * $per_call) {
        fail("$loop: sum $sum, expected " . $times * $per_call);
    }
    return $elapsed;
}

// One result line: tab-separated NAME=VALUE fields.
function report_line($fields)
{
    $parts = array();
    foreach ($fields as $name => $value) {
        $parts[] = "$name=$value";
    }
    echo implode("\t", $parts), "\n";
}

// Resident memory of this process from /proc/self/status, in bytes:
// VmRSS (now) and VmHWM (the peak so far).
function resident_bytes($field)
{
    $status = file_get_contents('/proc/self/status');
    if (!preg_match("/^$field:\\s+(\\d+) kB/m", $status, $m)) {
        fail("no $field in /proc/self/status");
    }
    return (int)$m[1] * 1024;
}
