--TEST--
Data files at startup: every file becomes an item under its base name, until a file that does not load stops the scan
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.data_path={PWD}/fixtures/data
display_startup_errors=0
--FILE--
<?php
// item name => why it is (or is not) there
$items = array(
    ''          => 'the file .data: the empty name',
    'a.b'       => 'only the last full stop ends the name',
    'bool'      => 'a boolean',
    'Case'      => 'names keep their case',
    'case'      => 'and are matched byte for byte',
    'config'    => 'nested arrays',
    'float'     => 'a float',
    'int'       => 'an integer',
    'keys'      => 'integer and string keys',
    'list'      => 'a list',
    'null'      => 'null',
    'recursion' => 'an array held by reference: the recursion marker',
    'string'    => 'a string with a zero byte',
    'trailing'  => 'bytes after the value are ignored',
    'zz_empty'  => 'an empty file: not loaded, and the scan stops',
    'zzz_after' => 'after the empty file: never read',
    'a.b.data'  => 'the file name is not the item name',
);
foreach ($items as $name => $why) {
    echo str_pad(var_export($name, true), 12), ' ', $why, ': ';
    echo str_replace("\n", "\n    ", var_export(vorel_fetch($name, true), true)), "\n";
}
// no data file is left open (Linux shows a process's open files in /proc)
$open = array();
foreach (glob('/proc/self/fd/*') as $fd) {
    if (strpos((string) @readlink($fd), 'fixtures/data') !== false) $open[] = readlink($fd);
}
var_dump($open);
?>
--EXPECTF--
PHP Fatal error:  Unable to add %sfixtures%cdata%czz_empty.data to the vorel data hash in Unknown on line 0
''           the file .data: the empty name: 'empty name'
'a.b'        only the last full stop ends the name: array (
      'x' => 1,
    )
'bool'       a boolean: true
'Case'       names keep their case: 'upper C'
'case'       and are matched byte for byte: NULL
'config'     nested arrays: array (
      'db' => 
      array (
        'host' => 'localhost',
        'port' => 5432,
        'opts' => 
        array (
          'ssl' => true,
        ),
      ),
      'debug' => false,
      'name' => 'vorel',
      'tags' => 
      array (
        0 => 'a',
        1 => 'b',
      ),
      'ratio' => 0.25,
      'none' => NULL,
      'zero' => 0,
      'blank' => '',
      7 => 'seven',
      -3 => 'minus three',
    )
'float'      a float: 1.5
'int'        an integer: 42
'keys'       integer and string keys: array (
      0 => 'int 0',
      1 => 'int 1',
      -5 => 'int -5',
      -1 => 'int -1',
      123 => 'int 123',
      2147483647 => 'int max32',
      -2147483648 => 'int min32',
      '00' => 'str 00',
      '-0' => 'str -0',
      '01' => 'str 01',
      '007' => 'str 007',
      '+1' => 'str +1',
      ' 1' => 'str space 1',
      '1 ' => 'str 1 space',
      '12a' => 'str 12a',
      '1.0' => 'str 1.0',
      '1e3' => 'str 1e3',
      '' => 'str empty',
      '-' => 'str minus',
      '1.5' => 'str 1.5',
      '12' . "\0" . '3' => 'str 12 NUL 3',
      'abc' => 'str abc',
    )
'list'       a list: array (
      0 => 10,
      1 => 20,
      2 => 30,
      3 => 40,
      4 => 50,
      5 => 60,
      6 => 70,
      7 => 80,
      8 => 90,
      9 => 100,
      10 => 110,
      11 => 120,
    )
'null'       null: NULL
'recursion'  an array held by reference: the recursion marker: array (
      'name' => 'loop',
      'self' => '**RECURSION**',
    )
'string'     a string with a zero byte: 'a' . "\0" . 'b c'
'trailing'   bytes after the value are ignored: 7
'zz_empty'   an empty file: not loaded, and the scan stops: NULL
'zzz_after'  after the empty file: never read: NULL
'a.b.data'   the file name is not the item name: NULL
array(0) {
}
