--TEST--
Settings: their defaults, and that only vorel.per_request_ini may change after startup
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--FILE--
<?php
foreach (ini_get_all('vorel') as $name => $entry) {
    printf("%-22s %-9s access %d\n", $name, var_export($entry['global_value'], true), $entry['access']);
}
var_dump(ini_get('vorel.ini_path') === DIRECTORY_SEPARATOR . 'vorel');
echo "-- the first four are fixed at startup\n";
foreach (array('vorel.ini_path' => '/tmp', 'vorel.data_path' => '/tmp',
               'vorel.memory_limit' => '1M', 'vorel.enable_cli' => '0') as $name => $value) {
    var_dump(ini_set($name, $value), ini_get($name));
}
?>
--EXPECT--
vorel.data_path        NULL      access 4
vorel.enable_cli       '1'       access 4
vorel.ini_path         '/vorel'  access 4
vorel.memory_limit     '256M'    access 4
vorel.per_request_ini  NULL      access 7
bool(true)
-- the first four are fixed at startup
bool(false)
string(6) "/vorel"
bool(false)
string(0) ""
bool(false)
string(4) "256M"
bool(false)
string(1) "1"
