--TEST--
Constant files at startup: type prefixes, conversions, bad keys, redefinition, syntax errors, the stop at a sub-folder
--SKIPIF--
<?php if (!extension_loaded("vorel")) die("skip vorel not loaded"); ?>
--INI--
vorel.ini_path={PWD}/fixtures/constants
display_startup_errors=0
--FILE--
<?php
// name => what the files should have made of it (null: no constant)
$cases = array(
    'PORT'          => array(80, 'int prefix'),
    'HOST'          => array('db.local', 'no prefix: a string; b.ini redefines it in vain'),
    'QUOTED'        => array('two words', 'str prefix, quoted value'),
    'NUMERIC'       => array('123', 'str prefix keeps digits a string'),
    'B'             => array(7, 'several words: the last one names it'),
    'A'             => array(null, 'only the last word counts'),
    'NEG'           => array(-12, 'negative integer'),
    'JUNK'          => array(12, 'leading digits of 12abc'),
    'WORD'          => array(0, 'no digits at all'),
    'F'             => array(1.5, 'float prefix'),
    'EXP'           => array(1000.0, 'float with an exponent'),
    'FJUNK'         => array(0.0, 'float of a word'),
    'ON'            => array(true, 'bool of 1'),
    'OFF'           => array(false, 'bool of 0'),
    'YES'           => array(true, 'the parser reads yes as 1'),
    'NO'            => array(false, 'the parser reads no as empty'),
    'TEXT'          => array(true, 'bool of other text'),
    'EMPTY'         => array(false, 'bool of nothing'),
    'EMPTY_STR'     => array('', 'a string of nothing'),
    'case'          => array('lower', 'names are case-sensitive'),
    'CASE'          => array('upper', 'names are case-sensitive'),
    'int'           => array('5', 'a bare prefix word is an ordinary name'),
    'X'             => array(null, 'Int is no prefix: a key with a space'),
    'Y'             => array(null, 'integer is no prefix: a key with a space'),
    'words'         => array(null, 'two words without a prefix'),
    'FLAG'          => array(null, 'a key without a value'),
    'list'          => array(null, 'an array entry'),
    'AFTER_SECTION' => array('s', 'section headers are ignored'),
    'B_ONE'         => array(1, 'b.ini loads after a.ini'),
    'C_BEFORE'      => array('1', 'before the syntax error in c.ini'),
    'C_BAD'         => array(null, 'the broken entry'),
    'C_AFTER'       => array(null, 'after the syntax error'),
    'D_INSIDE'      => array(null, 'sub-folders are not entered'),
    'E_AFTER_STOP'  => array(null, 'e.ini comes after the sub-folder d.ini'),
    'X_BAK'         => array(null, 'x.ini.bak: only the last extension counts'),
    'Y_UPPER'       => array(null, 'Y.INI: the extension is case-sensitive'),
    'NOEXT'         => array(null, 'no extension'),
);
foreach ($cases as $name => $case) {
    list($want, $why) = $case;
    $got = defined($name) ? constant($name) : null;
    $ok = $got === $want;
    printf("%-13s %-8s %s%s\n", $name, $ok ? 'ok' : 'WRONG', $why,
           $ok ? '' : ': ' . var_export($got, true));
}
var_dump(defined('port'), defined('Host'));

// Startup constants belong to the module, in the order the files defined them.
$mine = get_defined_constants(true);
echo implode(' ', array_keys($mine['vorel'])), "\n";
?>
--EXPECTF--
PHP Warning:  vorel cannot parse .ini at Int X in Unknown on line 0
PHP Warning:  vorel cannot parse .ini at integer Y in Unknown on line 0
PHP Warning:  vorel cannot parse .ini at two words in Unknown on line 0
PHP Notice:  Constant HOST already defined in Unknown on line 0
PHP Notice:  PHP Startup: Constant 'HOST' redefined in %sfixtures%cconstants%cb.ini line 3
 in Unknown on line 0
PHP:  syntax error, unexpected end of file, expecting TC_DOLLAR_CURLY or TC_QUOTED_STRING or '"' in %sfixtures%cconstants%cc.ini on line 4
PORT          ok       int prefix
HOST          ok       no prefix: a string; b.ini redefines it in vain
QUOTED        ok       str prefix, quoted value
NUMERIC       ok       str prefix keeps digits a string
B             ok       several words: the last one names it
A             ok       only the last word counts
NEG           ok       negative integer
JUNK          ok       leading digits of 12abc
WORD          ok       no digits at all
F             ok       float prefix
EXP           ok       float with an exponent
FJUNK         ok       float of a word
ON            ok       bool of 1
OFF           ok       bool of 0
YES           ok       the parser reads yes as 1
NO            ok       the parser reads no as empty
TEXT          ok       bool of other text
EMPTY         ok       bool of nothing
EMPTY_STR     ok       a string of nothing
case          ok       names are case-sensitive
CASE          ok       names are case-sensitive
int           ok       a bare prefix word is an ordinary name
X             ok       Int is no prefix: a key with a space
Y             ok       integer is no prefix: a key with a space
words         ok       two words without a prefix
FLAG          ok       a key without a value
list          ok       an array entry
AFTER_SECTION ok       section headers are ignored
B_ONE         ok       b.ini loads after a.ini
C_BEFORE      ok       before the syntax error in c.ini
C_BAD         ok       the broken entry
C_AFTER       ok       after the syntax error
D_INSIDE      ok       sub-folders are not entered
E_AFTER_STOP  ok       e.ini comes after the sub-folder d.ini
X_BAK         ok       x.ini.bak: only the last extension counts
Y_UPPER       ok       Y.INI: the extension is case-sensitive
NOEXT         ok       no extension
bool(false)
bool(false)
PORT HOST QUOTED NUMERIC B NEG JUNK WORD F EXP FJUNK ON OFF YES NO TEXT EMPTY EMPTY_STR case CASE int AFTER_SECTION B_ONE C_BEFORE
