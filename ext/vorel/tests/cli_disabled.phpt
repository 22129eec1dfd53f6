--TEST--
With vorel.enable_cli off the command-line engine loads no constant or data files and refuses vorel_fetch; the rest still works
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.enable_cli=0
vorel.ini_path={PWD}/fixtures/one-constant
vorel.data_path={PWD}/fixtures/views
vorel.per_request_ini={PWD}/fixtures/request.ini
memory_limit=128M
--FILE--
<?php
var_dump(PHP_SAPI);
var_dump(PORT);                      // from the per-request file: the startup file was not loaded
var_dump(REQ_STR);
var_dump(vorel_fetch('int'), vorel_fetch('missing', true));
$view = vorel_wrap(array('still' => 'works'));
var_dump(get_class($view), $view['still']);
ob_start();
phpinfo(INFO_MODULES);
preg_match('/^vorel memory_limit => .*$/m', ob_get_clean(), $row);
echo $row[0], "\n";                  // the limit was raised for the (skipped) loading
var_dump(ini_get('memory_limit'));   // and is back
?>
--EXPECTF--
string(3) "cli"
int(1)
string(11) "per request"

Warning: vorel_fetch('int') is disabled on the cli in %s on line %d

Warning: vorel_fetch('missing') is disabled on the cli in %s on line %d
NULL
NULL
string(11) "FrozenArray"
string(5) "works"
vorel memory_limit => 256M
string(4) "128M"
