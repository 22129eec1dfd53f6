<?php
// Writes what the threaded run serves into ROOT: data/NAME.data (each the
// engine's own serialization of one item), ini/app.ini (the startup
// constants) and request/thread-T-P.ini (the per-request constants of
// thread T for requests of parity P; each also tries to redefine a startup
// constant, which the module must refuse).
// usage: php write_files.php ROOT THREADS
require __DIR__ . '/items.php';

function write_file($path, $content) {
    if (file_put_contents($path, $content) !== strlen($content)) {
        fwrite(STDERR, "cannot write $path\n");
        exit(1);
    }
}

function make_folder($path) {
    if (!is_dir($path) && !mkdir($path, 0777, true)) {
        fwrite(STDERR, "cannot make $path\n");
        exit(1);
    }
}

list(, $root, $threads) = $argv;
foreach (array('data', 'ini', 'request') as $folder) make_folder("$root/$folder");
foreach (stored_items() as $name => $value) write_file("$root/data/$name.data", serialize($value));
write_file("$root/ini/app.ini",
           "int APP_PORT = 8080\nstr APP_NAME = \"vorel test\"\nfloat APP_RATIO = 0.25\n" .
           "bool APP_ON = on\nbool APP_OFF = 0\nAPP_PLAIN = plain\n");
for ($thread = 0; $thread < $threads; $thread++) {
    for ($parity = 0; $parity < 2; $parity++) {
        $odd = $thread % 2 ? 1 : 0;
        write_file(request_constant_file($root, $thread, $parity),
                   "int REQ_THREAD = $thread\nstr REQ_LABEL = \"thread $thread\"\n" .
                   "float REQ_HALF = $thread.5\nbool REQ_ODD = $odd\nint REQ_PARITY = $parity\n" .
                   "int APP_PORT = 1\n");
    }
}
