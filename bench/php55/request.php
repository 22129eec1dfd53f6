<?php
// One request of the threaded host (tests/php55/mthost): fetch the config
// item and read ten of its elements, as a page reads its settings. The host
// sets $thread, $request and $requests; "done 0" means every read was right.
$config = vorel_fetch('config');
$wrong = 0;
for ($i = 0; $i < 10; $i++) {
    if ($config["k$i"] !== "value-$i") {
        echo "mismatch: k$i\n";
        $wrong++;
    }
}
echo "done $wrong\n";
