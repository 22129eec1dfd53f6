--TEST--
The per-request constant file: loaded at request startup into request constants that cannot replace startup ones
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.ini_path={PWD}/fixtures/one-constant
vorel.per_request_ini={PWD}/fixtures/request.ini
--FILE--
<?php
var_dump(REQ_INT, REQ_STR);
var_dump(PORT);                          // the startup constant keeps its value
var_dump(defined('req_int'));            // case-sensitive
$all = get_defined_constants(true);
echo 'module: ', implode(' ', array_keys($all['vorel'])), "\n";
echo 'request: ', implode(' ', array_keys($all['user'])), "\n";
?>
--EXPECTF--
Notice: Constant PORT already defined in Unknown on line 0

Notice: Unknown: Constant 'PORT' redefined in %sfixtures%crequest.ini line 3
 in Unknown on line 0
int(5)
string(11) "per request"
int(80)
bool(false)
module: PORT
request: REQ_INT REQ_STR
