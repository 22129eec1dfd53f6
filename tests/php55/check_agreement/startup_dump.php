// What module startup left behind, one line per thing, for agree.py. It runs
// with `php -r`, so it has no opening tag. Every field is base64, so that
// names and values of any bytes survive the line format:
//   item NAME SOURCE STORED DECODED USED
//     STORED is serialize() of the stored item (a full copy: vorel_fetch with
//     thaw); DECODED is serialize() of what the engine's own unserialize()
//     makes of the source file in this request, the file's value as written;
//     USED, in decimal, is how many of the file's bytes that value takes (the
//     shortest start of the file that decodes to it; the whole file when it
//     is larger than 4 KiB).
//   constant NAME VALUE
//     every constant of the module, VALUE as serialize() writes it.
//   parsed FILE KEY VALUE
//     each entry of each constant file of vorel.ini_path as the engine's own
//     INI parser reads it in this request (constants named in values and
//     expressions resolved); nothing for a file that does not parse.
//   done
//     the script ran to its end.
function bytes_used($bytes, $decoded) {
  if (strlen($bytes) > 4096) return strlen($bytes);
  for ($used = 1; $used < strlen($bytes); $used++) {
    $value = @unserialize(substr($bytes, 0, $used));
    if (($value !== false || substr($bytes, 0, 4) === 'b:0;') && serialize($value) === $decoded)
      return $used;
  }
  return strlen($bytes);
}
foreach (vorel_items() as $item) {
  $stored = vorel_fetch($item['name'], true);
  $bytes = file_get_contents($item['source']);
  $decoded = serialize($bytes === false ? false : unserialize($bytes));
  echo 'item ', base64_encode($item['name']), ' ', base64_encode($item['source']), ' ',
    base64_encode(serialize($stored)), ' ', base64_encode($decoded), ' ',
    base64_encode(bytes_used($bytes, $decoded)), "\n";
}
$constants = get_defined_constants(true);
if (isset($constants['vorel'])) {
  foreach ($constants['vorel'] as $name => $value) {
    echo 'constant ', base64_encode($name), ' ', base64_encode(serialize($value)), "\n";
  }
}
$folder = ini_get('vorel.ini_path');
$entries = is_dir($folder) ? scandir($folder) : array();
foreach ($entries as $entry) {
  $path = $folder . '/' . $entry;
  if (substr($entry, -4) !== '.ini' || !is_file($path)) continue;
  // A file with a syntax error gives false, and a warning that startup gave already.
  $parsed = @parse_ini_file($path, false, INI_SCANNER_NORMAL);
  if ($parsed === false) continue;
  foreach ($parsed as $key => $value) {
    if (is_array($value)) continue;
    echo 'parsed ', base64_encode($entry), ' ', base64_encode($key), ' ', base64_encode($value), "\n";
  }
}
echo "done\n";
