<?php
// Writes a JSON document of about MB mebibytes to FILE: a list of records of
// mixed scalars (strings, integers, floats, booleans, null, a short list, a
// nested object), the shape of a large configuration or catalogue.
//   php make_json.php FILE MB
[$script, $file, $mb] = $argv;
$target = (int)$mb * 1024 * 1024;
$out = fopen($file, 'wb');
fwrite($out, "[\n");
$written = 2;
for ($i = 0; $written < $target; $i++) {
    $record = [
        'id' => $i,
        'name' => "customer-$i",
        'email' => "user$i@example.com",
        'balance' => $i * 1.25 + 0.1,
        'active' => $i % 3 != 0,
        'manager' => null,
        'tags' => ['t' . ($i % 7), 't' . ($i % 11), 'région'],
        'address' => ['street' => "$i Main Street", 'zip' => sprintf('%05d', $i % 100000), 'floor' => $i % 40],
    ];
    $text = ($i ? ",\n" : '') . json_encode($record, JSON_UNESCAPED_UNICODE);
    fwrite($out, $text);
    $written += strlen($text);
}
fwrite($out, "\n]\n");
fclose($out);
