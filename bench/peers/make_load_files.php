<?php
// php make_load_files.php DIR: files of the two shapes that the load
// benchmark reads, for when it cannot write its own (see bench/load_bench.cpp):
// DIR/flat-M.data (string elements "kI" => 8 to 40 letters, digits and
// spaces) and DIR/records-M.data (records of mixed scalars), M = 1, 10, 100
// MiB, each filled until it holds at least M MiB.
$dir = $argv[1] ?? "";
if ($dir === "" || !is_dir($dir)) {
    fwrite(STDERR, "usage: php make_load_files.php DIR\n");
    exit(2);
}

function text_of(int $length): string {
    static $letters = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    $text = "";
    for ($i = 0; $i < $length; $i++) $text .= $letters[mt_rand(0, strlen($letters) - 1)];
    return $text;
}

function element(string $shape, int $i): string {
    if ($shape === "flat") {
        $text = text_of(mt_rand(8, 40));
        return serialize("k$i") . serialize($text);
    }
    $record = ["id" => $i, "name" => "customer-$i", "email" => "customer$i@example.com",
               "balance" => $i + 0.25, "active" => $i % 2 === 1, "note" => null];
    return "i:$i;" . serialize($record);
}

foreach (["flat", "records"] as $shape) {
    foreach ([1, 10, 100] as $megabytes) {
        mt_srand(12);
        $parts = [];
        $bytes = 0;
        for ($count = 0; $bytes < $megabytes << 20; $count++) {
            $part = element($shape, $count);
            $parts[] = $part;
            $bytes += strlen($part);
        }
        file_put_contents("$dir/$shape-$megabytes.data", "a:$count:{" . implode("", $parts) . "}");
    }
}
