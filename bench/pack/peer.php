<?php
// What pack does, done by PHP: json_decode of a JSON file into arrays, then
// serialize of the value into a data file.
//   php peer.php INPUT.json OUTPUT.data
ini_set('memory_limit', '-1');
file_put_contents($argv[2], serialize(json_decode(file_get_contents($argv[1]), true, 4096)));
