--TEST--
Data files that only a fresh startup shows: an unreadable file, nesting beyond the limit
--SKIPIF--
<?php
require __DIR__ . '/fixtures/subengine.inc';
if ($why = vorel_subengine_skip()) die($why);
?>
--FILE--
<?php
require __DIR__ . '/fixtures/subengine.inc';

function nested($depth)
{
    return str_repeat('a:1:{i:0;', $depth) . 'i:1;' . str_repeat('}', $depth);
}

echo "-- a file that cannot be read is skipped with a warning, and the scan goes on\n";
$dir = vorel_make_folder('unreadable', array('a.data' => serialize('a'), 'c.data' => serialize('c')));
symlink("$dir/nowhere", "$dir/b.data");
echo vorel_subengine(array('vorel.data_path' => $dir),
    '-r ' . escapeshellarg('var_dump(vorel_fetch("a"), vorel_fetch("b"), vorel_fetch("c"));'));
vorel_remove_folder($dir);

echo "-- 4096 levels load; deeper is refused before the decoder recurses, and stops the scan\n";
$dir = vorel_make_folder('deep', array(
    'a.data' => nested(4096), 'b.data' => nested(4097), 'c.data' => nested(200000),
));
echo vorel_subengine(array('vorel.data_path' => $dir),
    '-r ' . escapeshellarg('
        for ($copy = vorel_fetch("a", true), $depth = 0; is_array($copy); $depth++) $copy = $copy[0];
        for ($view = vorel_fetch("a"), $views = 0; is_object($view); $views++) $view = $view[0];
        var_dump($depth, $views, $view, vorel_fetch("b"), vorel_fetch("c"));'));
$dir = vorel_make_folder('deep', array('a.data' => nested(200000), 'b.data' => serialize('b')));
echo vorel_subengine(array('vorel.data_path' => $dir),
    '-r ' . escapeshellarg('var_dump(vorel_fetch("a"), vorel_fetch("b"));'));
vorel_remove_folder($dir);

?>
--EXPECTF--
-- a file that cannot be read is skipped with a warning, and the scan goes on
PHP Warning:  vorel cannot read %sb.data in Unknown on line 0
string(1) "a"
NULL
string(1) "c"
[exit 0]
-- 4096 levels load; deeper is refused before the decoder recurses, and stops the scan
PHP Fatal error:  Unable to add %sb.data to the vorel data hash in Unknown on line 0
int(4096)
int(4096)
int(1)
NULL
NULL
[exit 0]
PHP Fatal error:  Unable to add %sa.data to the vorel data hash in Unknown on line 0
NULL
NULL
[exit 0]
