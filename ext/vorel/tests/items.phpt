--TEST--
vorel_items(): what startup stored, for a status page: name, source file, bytes, SHA-256 of the file as loaded, load time
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/views
--FILE--
<?php
$items = vorel_items();
$names = array();
foreach ($items as $item) {
    $names[] = $item['name'];
    $file = $item['source'];
    printf("%-8s file %s, digest %s, bytes %s, allocated %s, load time %s\n", $item['name'],
           basename($file) === $item['name'] . '.data' ? 'ok' : "WRONG $file",
           $item['digest'] === hash_file_sha256($file) ? 'ok' : 'WRONG ' . $item['digest'],
           is_int($item['bytes']) && $item['bytes'] > 0 ? 'ok' : 'WRONG',
           $item['allocated'] >= $item['bytes'] ? 'ok' : 'WRONG',
           is_float($item['load_seconds']) && $item['load_seconds'] >= 0 ? 'ok' : 'WRONG');
}
// In the order loaded, which is the order of the names.
$sorted = $names;
sort($sorted, SORT_STRING);
var_dump($names === $sorted, count($names) > 0);
// The list is the script's own: changing it changes nothing of the module's.
$items[0]['name'] = 'changed';
var_dump(vorel_items()[0]['name'] === $names[0]);
var_dump(vorel_items(1));

// The engine of this version may be built without its hash extension: the
// digest is checked against a SHA-256 written in the test.
function hash_file_sha256($path) {
    if (function_exists('hash_file')) return hash_file('sha256', $path);
    return sha256(file_get_contents($path));
}
function sha256($m) {
    $k = array();
    foreach (explode(' ', '428a2f98 71374491 b5c0fbcf e9b5dba5 3956c25b 59f111f1 923f82a4 ab1c5ed5 d807aa98 12835b01 243185be 550c7dc3 72be5d74 80deb1fe 9bdc06a7 c19bf174 e49b69c1 efbe4786 0fc19dc6 240ca1cc 2de92c6f 4a7484aa 5cb0a9dc 76f988da 983e5152 a831c66d b00327c8 bf597fc7 c6e00bf3 d5a79147 06ca6351 14292967 27b70a85 2e1b2138 4d2c6dfc 53380d13 650a7354 766a0abb 81c2c92e 92722c85 a2bfe8a1 a81a664b c24b8b70 c76c51a3 d192e819 d6990624 f40e3585 106aa070 19a4c116 1e376c08 2748774c 34b0bcb5 391c0cb3 4ed8aa4a 5b9cca4f 682e6ff3 748f82ee 78a5636f 84c87814 8cc70208 90befffa a4506ceb bef9a3f7 c67178f2') as $x) $k[] = hexdec($x);
    $h = array(0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19);
    $len = strlen($m);
    $m .= "\x80" . str_repeat("\0", (55 - $len) & 63) . pack('N2', ($len >> 29) & 0xffffffff, ($len << 3) & 0xffffffff);
    $r = function ($x, $n) { return (($x >> $n) | ($x << (32 - $n))) & 0xffffffff; };
    for ($o = 0; $o < strlen($m); $o += 64) {
        $w = array_values(unpack('N16', substr($m, $o, 64)));
        for ($i = 16; $i < 64; $i++) {
            $s0 = $r($w[$i - 15], 7) ^ $r($w[$i - 15], 18) ^ ($w[$i - 15] >> 3);
            $s1 = $r($w[$i - 2], 17) ^ $r($w[$i - 2], 19) ^ ($w[$i - 2] >> 10);
            $w[$i] = ($w[$i - 16] + $s0 + $w[$i - 7] + $s1) & 0xffffffff;
        }
        list($a, $b, $c, $d, $e, $f, $g, $hh) = $h;
        for ($i = 0; $i < 64; $i++) {
            $t1 = ($hh + ($r($e, 6) ^ $r($e, 11) ^ $r($e, 25)) + (($e & $f) ^ (~$e & $g)) + $k[$i] + $w[$i]) & 0xffffffff;
            $t2 = (($r($a, 2) ^ $r($a, 13) ^ $r($a, 22)) + (($a & $b) ^ ($a & $c) ^ ($b & $c))) & 0xffffffff;
            $hh = $g; $g = $f; $f = $e; $e = ($d + $t1) & 0xffffffff; $d = $c; $c = $b; $b = $a; $a = ($t1 + $t2) & 0xffffffff;
        }
        foreach (array($a, $b, $c, $d, $e, $f, $g, $hh) as $i => $v) $h[$i] = ($h[$i] + $v) & 0xffffffff;
    }
    return vsprintf(str_repeat('%08x', 8), $h);
}
?>
--EXPECTF--
%s file ok, digest ok, bytes ok, allocated ok, load time ok
%a
bool(true)
bool(true)
bool(true)

Warning: vorel_items() expects exactly 0 parameters, 1 given in %s on line %d
NULL
