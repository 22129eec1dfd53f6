<?php
// The engine alone under the threaded host, for comparison with request.php:
// the same ten reads of a script's own array, without the module.
$config = array();
for ($i = 0; $i < 10; $i++) {
    $config["k$i"] = "value-$i";
}
$wrong = 0;
for ($i = 0; $i < 10; $i++) {
    if ($config["k$i"] !== "value-$i") {
        echo "mismatch: k$i\n";
        $wrong++;
    }
}
echo "done $wrong\n";
