<?php
// php load.php FILE: MB/s (MiB of file per second) of
// unserialize(file_get_contents(FILE)), and the peak memory PHP's allocator
// held, as one JSON line.
require __DIR__ . "/common.php";

$file = $argv[1] ?? "";
if (!is_file($file)) {
    fwrite(STDERR, "usage: php load.php FILE\n");
    exit(2);
}
$bytes = filesize($file);
$runs = 0;
$elapsed = 0;
// At least three loads and a second of them, each timed whole.
while ($runs < 3 || $elapsed < 1e9) {
    $start = hrtime(true);
    $value = unserialize(file_get_contents($file));
    $elapsed += hrtime(true) - $start;
    if ($value === false) {
        fwrite(STDERR, "$file does not decode\n");
        exit(1);
    }
    unset($value);
    $runs++;
}
report("unserialize", [
    "file" => basename($file),
    "bytes" => $bytes,
    "MBps" => $bytes * $runs / (1 << 20) / ($elapsed / 1e9),
    "peak_MB" => memory_get_peak_usage(true) / (1 << 20),
]);
