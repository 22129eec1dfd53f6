<?php
// Shared by the peer measurements that scripts/bench.sh runs with PHP 8.2:
// the same configuration as bench/peers_bench.cpp, and the timing loop.

// config_N: "k0" => "value-0" ... "k{N-1}", then "nested" => ten strings.
function make_config(int $n): array {
    $config = [];
    for ($i = 0; $i < $n; $i++) $config["k$i"] = "value-$i";
    $nested = [];
    for ($i = 0; $i < 10; $i++) $nested["n$i"] = "nested-$i";
    $config["nested"] = $nested;
    return $config;
}

// DIR/config_N.php, a file that returns the array as a literal, which
// OPcache keeps as an immutable array in shared memory.
function config_file(string $dir, int $n): string {
    $path = "$dir/config_$n.php";
    if (!is_file($path)) {
        file_put_contents($path, "<?php return " . var_export(make_config($n), true) . ";\n");
    }
    return $path;
}

// Nanoseconds per call of $body(iterations): the count doubles until a run
// takes 0.2 s, then one run sized for about $seconds is timed.
function ns_per_op(callable $body, float $seconds = 1.0): float {
    $iterations = 1;
    while (true) {
        $start = hrtime(true);
        $body($iterations);
        $elapsed = hrtime(true) - $start;
        if ($elapsed >= 2e8 || $iterations >= (1 << 30)) break;
        $iterations *= 2;
    }
    $iterations = max(1, (int)($iterations * $seconds * 1e9 / max($elapsed, 1)));
    $start = hrtime(true);
    $body($iterations);
    return (hrtime(true) - $start) / $iterations;
}

// One result line for scripts/bench.sh.
function report(string $name, array $fields): void {
    echo json_encode(["name" => $name] + $fields), "\n";
}
