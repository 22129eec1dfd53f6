<?php
// php load.php FILE: MB/s (MiB of file per second) of
// unserialize(file_get_contents(FILE)), the first load of a fresh process and
// the loads after it, and the peak memory PHP's allocator held, as one JSON
// line.
require __DIR__ . "/common.php";

$file = $argv[1] ?? "";
if (!is_file($file)) {
    fwrite(STDERR, "usage: php load.php FILE\n");
    exit(2);
}
$bytes = filesize($file);
$runs = 0;
$elapsed = 0;
$first = 0;
// The first load runs in a fresh process, as the module's startup load does,
// and pays for faulting its memory in; the loads after it reuse that memory.
// At least three loads after the first and a second of them, each timed whole.
while ($runs < 4 || $elapsed < 1e9) {
    $start = hrtime(true);
    $value = unserialize(file_get_contents($file));
    $took = hrtime(true) - $start;
    if ($value === false) {
        fwrite(STDERR, "$file does not decode\n");
        exit(1);
    }
    unset($value);
    if ($runs === 0) {
        $first = $took;
    } else {
        $elapsed += $took;
    }
    $runs++;
}
report("unserialize", [
    "file" => basename($file),
    "bytes" => $bytes,
    "first_MBps" => $bytes / (1 << 20) / ($first / 1e9),
    "MBps" => $bytes * ($runs - 1) / (1 << 20) / ($elapsed / 1e9),
    "peak_MB" => memory_get_peak_usage(true) / (1 << 20),
]);
