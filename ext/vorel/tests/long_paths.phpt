--TEST--
Paths longer than 259 characters reach the loaders cut short: a data file is then unreadable, a constant file stops its scan
--SKIPIF--
<?php
require __DIR__ . '/fixtures/subengine.inc';
if ($why = vorel_subengine_skip()) die($why);
?>
--FILE--
<?php
require __DIR__ . '/fixtures/subengine.inc';
// A folder whose path is 250 characters long: a.* fit, b-long-long-long-long.*
// would need 272.
$top = vorel_make_folder('long', array());
$dir = $top;
while (strlen($dir) < 250) {
    $dir .= '/' . str_repeat('d', min(100, 250 - strlen($dir) - 1));
    mkdir($dir);
}
var_dump(strlen($dir));
foreach (array('a' => 'A_SHORT', 'b-long-long-long-long' => 'B_LONG', 'c' => 'C_AFTER') as $name => $constant) {
    file_put_contents("$dir/$name.ini", "$constant = 1\n");
    file_put_contents("$dir/$name.data", serialize($name));
}
$out = vorel_subengine(array('vorel.ini_path' => $dir, 'vorel.data_path' => $dir), '-r ' . escapeshellarg(
    'var_dump(defined("A_SHORT"), defined("B_LONG"), defined("C_AFTER"));
     var_dump(vorel_fetch("a"), vorel_fetch("b-long-long-long-long"), vorel_fetch("c"));'));
echo str_replace($dir, 'DIR', $out);
vorel_remove_folder($top);
?>
--EXPECT--
int(250)
PHP Warning:  vorel cannot read DIR/b-long-l in Unknown on line 0
bool(true)
bool(false)
bool(false)
string(1) "a"
NULL
string(1) "c"
[exit 0]
