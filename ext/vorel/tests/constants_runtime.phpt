--TEST--
Setting vorel.per_request_ini from a script loads the file at once; unreadable paths are refused
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
$dir = __DIR__ . '/fixtures';
var_dump(defined('RUN_F'));
var_dump(ini_set('vorel.per_request_ini', "$dir/runtime.ini") !== false);
var_dump(RUN_F, RUN_STR);
$all = get_defined_constants(true);
echo 'request: ', implode(' ', array_keys($all['user'])), "\n";
var_dump(isset($all['vorel']));          // request constants are not the module's

echo "-- the same file again: every entry is a redefinition, the change still goes through\n";
var_dump(ini_set('vorel.per_request_ini', "$dir/runtime.ini") !== false);

echo "-- paths that cannot be read are refused\n";
foreach (array("$dir/missing.ini", $dir, '') as $path) {
    var_dump(ini_set('vorel.per_request_ini', $path));
}
echo "-- back to no file at all: nothing to load\n";
ini_restore('vorel.per_request_ini');
var_dump(ini_get('vorel.per_request_ini'));
var_dump(RUN_F);
?>
--EXPECTF--
bool(false)
bool(true)
float(2.5)
string(15) "set by a script"
request: RUN_F RUN_STR
bool(false)
-- the same file again: every entry is a redefinition, the change still goes through

Notice: Constant RUN_F already defined in %s on line %d

Notice: ini_set(): Constant 'RUN_F' redefined in %sfixtures%cruntime.ini line 1
 in %s on line %d

Notice: Constant RUN_STR already defined in %s on line %d

Notice: ini_set(): Constant 'RUN_STR' redefined in %sfixtures%cruntime.ini line 2
 in %s on line %d
bool(true)
-- paths that cannot be read are refused

Warning: vorel cannot read %sfixtures%cmissing.ini in %s on line %d
bool(false)

Warning: vorel cannot read %sfixtures in %s on line %d
bool(false)

Warning: vorel cannot read  in %s on line %d
bool(false)
-- back to no file at all: nothing to load
string(0) ""
float(2.5)
