--TEST--
The information page (php -i) after startups with different memory limits: the larger of the engine's and vorel.memory_limit, in MiB
--SKIPIF--
<?php
require __DIR__ . '/fixtures/subengine.inc';
if ($why = vorel_subengine_skip()) die($why);
?>
--FILE--
<?php
require __DIR__ . '/fixtures/subengine.inc';
$cases = array(
    array('512M', '1M', 'the engine allows more: its limit is shown'),
    array('128M', null, 'the default of 256M is above the engine\'s'),
    array('-1', '1M', 'no engine limit (-1) is below any: 1M'),
    array('-1', '1572864', '1.5 MiB rounds to 2M'),
    array('-1', '0', 'zero'),
    array('128M', '-1', 'a negative setting is refused: the default stays'),
);
foreach ($cases as $case) {
    list($engine, $module, $why) = $case;
    $settings = array('memory_limit' => $engine, 'vorel.data_path' => '/nowhere');
    if ($module !== null) $settings['vorel.memory_limit'] = $module;
    $out = vorel_subengine($settings, '-i');
    preg_match_all('/^(vorel memory_limit|data search path|vorel\.memory_limit|memory_limit) => .*$/m', $out, $rows);
    echo "-- $why\n", implode("\n", $rows[0]), "\n";
}
echo "-- the engine's own limit is back after startup\n";
echo vorel_subengine(array('memory_limit' => '-1', 'vorel.memory_limit' => '1M'),
    '-r ' . escapeshellarg('echo ini_get("memory_limit"), " ", ini_get("vorel.memory_limit"), "\n"; str_repeat("x", 4 << 20); echo "4 MiB fit\n";'));
?>
--EXPECT--
-- the engine allows more: its limit is shown
memory_limit => 512M => 512M
data search path => /nowhere
vorel memory_limit => 512M
-- the default of 256M is above the engine's
memory_limit => 128M => 128M
data search path => /nowhere
vorel memory_limit => 256M
-- no engine limit (-1) is below any: 1M
memory_limit => -1 => -1
data search path => /nowhere
vorel memory_limit => 1M
-- 1.5 MiB rounds to 2M
memory_limit => -1 => -1
data search path => /nowhere
vorel memory_limit => 2M
-- zero
memory_limit => -1 => -1
data search path => /nowhere
vorel memory_limit => 0M
-- a negative setting is refused: the default stays
memory_limit => 128M => 128M
data search path => /nowhere
vorel memory_limit => 256M
-- the engine's own limit is back after startup
-1 1M
4 MiB fit
[exit 0]
