<?php
// php startup.php MODE FILE
// One startup cell, in a fresh process started at BENCH_T0 (seconds since the
// epoch, set by the driver just before it started this process). MODE:
//   module       the module loaded FILE at startup (vorel.data_path is FILE's
//                folder): seconds from the start to this script, resident
//                memory now and at its peak, and the bytes of the stored copy
//                (the process memory it holds, as vorel_items() tells it)
//   baseline     the same with an empty data folder: what the engine and the
//                process cost without the file
//   unserialize  unserialize(file_get_contents(FILE)) in the script, timed,
//                with the bytes the decoded value holds in the engine's
//                allocator and the resident memory after it
require __DIR__ . '/common.php';

if ($argc != 3 || getenv('BENCH_T0') === false) {
    fail('usage: BENCH_T0=SECONDS php startup.php module|baseline|unserialize FILE');
}
$started = microtime(true) - (float)getenv('BENCH_T0');
$peak = resident_bytes('VmHWM');
$rss = resident_bytes('VmRSS');
list(, $mode, $file) = $argv;
$fields = array('mode' => $mode, 'file' => basename(dirname($file)), 'bytes' => filesize($file));

switch ($mode) {
    case 'module':
        $name = pathinfo($file, PATHINFO_FILENAME);
        $stored = 0;
        foreach (vorel_items() as $loaded) {
            if ($loaded['name'] === $name) $stored = $loaded['allocated'];
        }
        if (!$stored) {
            fail("the module did not load $file");
        }
        $fields += array('started_s' => $started, 'peak' => $peak, 'rss' => $rss, 'stored' => $stored);
        break;
    case 'baseline':
        $fields += array('started_s' => $started, 'peak' => $peak, 'rss' => $rss);
        break;
    case 'unserialize':
        $before = memory_get_usage();
        $start = microtime(true);
        $value = unserialize(file_get_contents($file));
        $took = microtime(true) - $start;
        if (!is_array($value)) {
            fail("$file does not decode");
        }
        $fields += array(
            'took_s' => $took,
            'decoded' => memory_get_usage() - $before,
            'peak' => resident_bytes('VmHWM'),
            'rss' => resident_bytes('VmRSS'),
            'count' => count($value),
        );
        break;
    default:
        fail("startup.php: no mode $mode");
}
report_line($fields);
