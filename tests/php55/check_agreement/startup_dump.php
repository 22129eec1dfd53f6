// What module startup left behind, one line per thing, for agree.py. It runs
// with `php -r`, so it has no opening tag. Every field is base64, so that
// names and values of any bytes survive the line format:
//   item NAME SOURCE STORED DECODED
//     STORED is serialize() of the stored item (a full copy: vorel_fetch with
//     thaw); DECODED is serialize() of what the engine's own unserialize()
//     makes of the source file in this request, the file's value as written.
//   constant NAME VALUE
//     every constant of the module, VALUE as serialize() writes it.
//   done
//     the script ran to its end.
foreach (vorel_items() as $item) {
  $stored = vorel_fetch($item['name'], true);
  $bytes = file_get_contents($item['source']);
  $decoded = $bytes === false ? false : unserialize($bytes);
  echo 'item ', base64_encode($item['name']), ' ', base64_encode($item['source']), ' ',
    base64_encode(serialize($stored)), ' ', base64_encode(serialize($decoded)), "\n";
}
$constants = get_defined_constants(true);
if (isset($constants['vorel'])) {
  foreach ($constants['vorel'] as $name => $value) {
    echo 'constant ', base64_encode($name), ' ', base64_encode(serialize($value)), "\n";
  }
}
echo "done\n";
