--TEST--
The memory limit of the loading: vorel.memory_limit when it is above the engine's, the engine's afterwards
--SKIPIF--
<?php
require __DIR__ . '/fixtures/subengine.inc';
if ($why = vorel_subengine_skip()) die($why);
?>
--FILE--
<?php
require __DIR__ . '/fixtures/subengine.inc';

echo "-- vorel.memory_limit above the engine's: loading may use it, and the engine's limit is back afterwards\n";
$big = serialize(str_repeat('x', 3 << 20));
$dir = vorel_make_folder('memory', array('big.data' => $big, 'small.data' => serialize('small')));
$code = 'var_dump(ini_get("memory_limit"), vorel_fetch("small")); echo strlen(vorel_fetch("big")), "\n";';
echo vorel_subengine(array('vorel.data_path' => $dir, 'memory_limit' => '2M', 'vorel.memory_limit' => '16M'),
    '-r ' . escapeshellarg($code));
echo "-- vorel.memory_limit below the engine's: loading runs under the engine's limit\n";
echo vorel_subengine(array('vorel.data_path' => $dir, 'memory_limit' => '2M', 'vorel.memory_limit' => '1M'),
    '-r ' . escapeshellarg($code));
vorel_remove_folder($dir);
echo "-- a count that asks for a table beyond the limit: refused before the decoder allocates it\n";
$dir = vorel_make_folder('memory', array('a.data' => 'a:2000000:{i:0;i:0;}', 'b.data' => serialize('b')));
echo vorel_subengine(array('vorel.data_path' => $dir, 'memory_limit' => '8M', 'vorel.memory_limit' => '8M'),
    '-r ' . escapeshellarg('var_dump(vorel_fetch("b"));'));
vorel_remove_folder($dir);
?>
--EXPECTF--
-- vorel.memory_limit above the engine's: loading may use it, and the engine's limit is back afterwards
string(2) "2M"
string(5) "small"

Fatal error: Allowed memory size of 2097152 bytes exhausted%s(tried to allocate %d bytes) in Command line code on line 1
[exit 255]
-- vorel.memory_limit below the engine's: loading runs under the engine's limit
PHP Fatal error:  Allowed memory size of 2097152 bytes exhausted%s(tried to allocate %d bytes) in Unknown on line 0
PHP Fatal error:  Data corruption in %sbig.data, bailing out in Unknown on line 0
%A[exit 255]
-- a count that asks for a table beyond the limit: refused before the decoder allocates it
PHP Fatal error:  Allowed memory size of 8388608 bytes exhausted (tried to allocate %d bytes) in Unknown on line 0
PHP Fatal error:  Data corruption in %sa.data, bailing out in Unknown on line 0
%A[exit 255]
