--TEST--
The information page: the module's rows, and every constant that startup defined with its value as text
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.ini_path={PWD}/fixtures/info
vorel.per_request_ini={PWD}/fixtures/runtime.ini
memory_limit=128M
--FILE--
<?php
define('SCRIPT_CONSTANT', 1);
ob_start();
phpinfo(INFO_MODULES);
$page = ob_get_clean();
// The module's section: its two tables, up to the blank line after the second.
$start = strpos($page, "vorel support");
$end = strpos($page, "\n\n", strpos($page, "Constant => Value", $start));
foreach (explode("\n", substr($page, $start, $end - $start)) as $line) {
    echo $line, "|\n";                           // | shows where each line ends
}
var_dump(RUN_F);                                 // loaded, but not the module's
?>
--EXPECTF--
vorel support => enabled|
version => 0.1.13|
ini search path => %sfixtures%cinfo|
data search path => disabled|
substitution mode => compile time|
substitution mode => runtime|
vorel memory_limit => 256M|
|
Constant => Value|
I => 42|
NEG => -7|
F => 0.1|
BIG => 1.0E+20|
T => 1|
FALSE_ONE =>  |
S => some text|
EMPTY =>  |
float(2.5)
