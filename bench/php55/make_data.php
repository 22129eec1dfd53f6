<?php
// php make_data.php DATA "N..." "MiB..."
// Writes every file the benchmark reads, with the engine's own serialize():
//   DATA/nN/config.data     the N-element config (common.php's make_config)
//   DATA/nN/config.php      the same array as a file that returns it
//   DATA/load/SHAPE_SIZEM/items.data   a flat or a nested array of about SIZE
//                           MiB, each in a folder of its own so that the
//                           module's startup loads it alone
// A file already there is kept: the data only depends on the arguments.
require __DIR__ . '/common.php';

if ($argc != 4) {
    fail('usage: php make_data.php DATA "N..." "MiB..."');
}
$data = $argv[1];
foreach (preg_split('/\s+/', trim($argv[2])) as $n) {
    write_config($data, (int)$n);
}
@mkdir("$data/empty", 0777, true);
foreach (preg_split('/\s+/', trim($argv[3])) as $mib) {
    foreach (array('flat', 'nested') as $shape) {
        write_load_file("$data/load/{$shape}_{$mib}M", $shape, (int)$mib);
    }
}

function write_config($data, $n)
{
    $dir = config_dir($data, $n);
    if (is_file("$dir/config.data") && is_file("$dir/config.php")) {
        return;
    }
    @mkdir($dir, 0777, true);
    $config = make_config($n);
    write_file("$dir/config.data", serialize($config));
    write_file("$dir/config.php", "<?php\nreturn " . var_export($config, true) . ";\n");
}

// flat: "key-I" => a string of 16 to 80 bytes. nested: records of five
// fields, two of them arrays, as a site's lists of products or routes are.
function flat_element($i)
{
    return str_repeat(chr(97 + $i % 26), 16 + $i % 65);
}

function nested_element($i)
{
    return array(
        'id' => $i,
        'name' => "item-$i",
        'price' => $i * 0.25,
        'tags' => array('t' . ($i % 7), 't' . ($i % 11), 't' . ($i % 13)),
        'limits' => array('min' => $i % 100, 'max' => 100 + $i % 900, 'on' => $i % 2 == 0),
    );
}

function write_load_file($dir, $shape, $mib)
{
    if (is_file("$dir/items.data")) {
        return;
    }
    @mkdir($dir, 0777, true);
    $element = "{$shape}_element";
    // Elements for the size: from the serialized size of a sample.
    $sample = array();
    for ($i = 0; $i < 1000; $i++) {
        $sample["key-$i"] = $element($i);
    }
    $count = (int)($mib * 1048576 * 1000 / strlen(serialize($sample)));
    unset($sample);
    $items = array();
    for ($i = 0; $i < $count; $i++) {
        $items["key-$i"] = $element($i);
    }
    write_file("$dir/items.data", serialize($items));
}

function write_file($path, $bytes)
{
    if (file_put_contents("$path.tmp", $bytes) !== strlen($bytes) || !rename("$path.tmp", $path)) {
        fail("cannot write $path");
    }
}
