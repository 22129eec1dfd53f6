<?php
// php fetch_read.php METHOD N DIR [SECONDS]: nanoseconds per operation on
// config_N, written as one JSON line. METHOD is
//   opcache   $c = include "DIR/config_N.php"; $v = $c["k" . (N/2)];
//   apcu      $c = apcu_fetch("config"); $v = $c["k" . (N/2)];
//   held      $v = $c["k" . (N/2)]; on an array the script already holds
//   foreach   foreach ($c as $k => $v) {}, per element
require __DIR__ . "/common.php";

[$script, $method, $n, $dir] = $argv + [null, null, null, null];
$n = (int)$n;
$seconds = (float)($argv[4] ?? 1.0);
$key = "k" . intdiv($n, 2);
$file = config_file($dir, $n);

switch ($method) {
    case "opcache":
        $c = include $file;
        if (!function_exists("opcache_is_script_cached") || !opcache_is_script_cached($file)) {
            fwrite(STDERR, "OPcache does not hold $file\n");
            exit(1);
        }
        $ns = ns_per_op(function (int $times) use ($file, $key) {
            for ($i = 0; $i < $times; $i++) {
                $c = include $file;
                $v = $c[$key];
            }
        }, $seconds);
        break;
    case "apcu":
        if (!function_exists("apcu_store") || !apcu_store("config", include $file)) {
            fwrite(STDERR, "APCu cannot store config_$n\n");
            exit(1);
        }
        $ns = ns_per_op(function (int $times) use ($key) {
            for ($i = 0; $i < $times; $i++) {
                $c = apcu_fetch("config");
                $v = $c[$key];
            }
        }, $seconds);
        break;
    case "held":
        $c = include $file;
        $ns = ns_per_op(function (int $times) use ($c, $key) {
            for ($i = 0; $i < $times; $i++) $v = $c[$key];
        }, $seconds);
        break;
    case "foreach":
        $c = include $file;
        $count = count($c);
        $ns = ns_per_op(function (int $times) use ($c) {
            for ($i = 0; $i < $times; $i++)
                foreach ($c as $k => $v) {
                }
        }, $seconds) / $count;
        break;
    default:
        fwrite(STDERR, "usage: php fetch_read.php opcache|apcu|held|foreach N DIR [SECONDS]\n");
        exit(2);
}
report($method, ["n" => $n, "ns" => $ns]);
