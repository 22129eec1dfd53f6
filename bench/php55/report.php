<?php
// php report.php RAW.tsv OUT.md PLOT.dat
// Turns the result lines of bench/php55/run.sh into the markdown tables, the
// issue's targets with whether each holds, and the data of the fetch + read
// plot. A ratio is the median of the ratios within each pair of processes;
// a time is the median over every process of that method and cell.

if ($argc != 4) {
    fwrite(STDERR, "usage: php report.php RAW.tsv OUT.md PLOT.dat\n");
    exit(2);
}
list(, $raw_file, $out_file, $plot_file) = $argv;
$lines = read_lines($raw_file);
$machine = first_line($lines, 'machine');
$after = first_line($lines, 'machine_after');
$vorel = $machine['vorel'] == 'yes';

$md = array();
$targets = array();
$md[] = '# vorel in the real engine: PHP 5.5 with OPcache and APCu, side by side';
$md[] = '';
$md[] = machine_text($machine, $after);
$md[] = '';
$fetch = fetch_section($lines, $vorel, $md, $targets);
thaw_section($lines, $vorel, $md);
held_section($lines, $vorel, $md, $targets);
startup_section($lines, $vorel, $md, $targets);
threads_section($lines, $vorel, $machine, $md, $targets);
$md = array_merge(
    array_slice($md, 0, 4),
    targets_table($targets),
    array_slice($md, 4)
);
file_put_contents($out_file, implode("\n", $md) . "\n");
file_put_contents($plot_file, $fetch);

// ---- reading ------------------------------------------------------------------

// Every line as its tag and its NAME=VALUE fields.
function read_lines($file)
{
    $lines = array();
    foreach (file($file, FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES) as $text) {
        $parts = explode("\t", $text);
        $fields = array('tag' => array_shift($parts));
        foreach ($parts as $part) {
            $at = strpos($part, '=');
            if ($at !== false) {
                $fields[substr($part, 0, $at)] = substr($part, $at + 1);
            }
        }
        $lines[] = $fields;
    }
    return $lines;
}

function first_line($lines, $tag)
{
    foreach ($lines as $line) {
        if ($line['tag'] == $tag) {
            return $line;
        }
    }
    return array();
}

// The lines whose fields include every field of $match.
function select($lines, $match)
{
    $found = array();
    foreach ($lines as $line) {
        if (array_intersect_assoc($match, $line) == $match) {
            $found[] = $line;
        }
    }
    return $found;
}

function median($values)
{
    if (!$values) {
        return null;
    }
    sort($values);
    $count = count($values);
    $mid = (int)($count / 2);
    return $count % 2 ? $values[$mid] : ($values[$mid - 1] + $values[$mid]) / 2;
}

function column($lines, $field)
{
    $values = array();
    foreach ($lines as $line) {
        $values[] = (float)$line[$field];
    }
    return $values;
}

// Median over the pairs of PEER / VOREL within each pair, of $field.
function pair_ratio($lines, $field)
{
    $sides = array();
    foreach ($lines as $line) {
        $sides[$line['pair']][$line['side']] = (float)$line[$field];
    }
    $ratios = array();
    foreach ($sides as $pair) {
        if (isset($pair['peer'], $pair['vorel']) && $pair['vorel'] > 0) {
            $ratios[] = $pair['peer'] / $pair['vorel'];
        }
    }
    return median($ratios);
}

// ---- formatting ----------------------------------------------------------------

function ns_text($ns)
{
    if ($ns === null) {
        return '-';
    }
    if ($ns >= 1e6) {
        return number_format($ns / 1e6, $ns >= 1e8 ? 0 : 1) . ' ms';
    }
    if ($ns >= 1e4) {
        return number_format($ns / 1e3, 1) . ' µs';
    }
    return number_format($ns, 0) . ' ns';
}

function ratio_text($ratio)
{
    if ($ratio === null) {
        return '-';
    }
    if ($ratio >= 100) {
        return number_format($ratio, 0) . 'x';
    }
    return number_format($ratio, $ratio >= 10 ? 1 : 2) . 'x';
}

function mib_text($bytes)
{
    return number_format($bytes / 1048576, 1) . ' MiB';
}

function table($header, $rows)
{
    $md = array('| ' . implode(' | ', $header) . ' |', '|' . str_repeat('---|', count($header)));
    foreach ($rows as $row) {
        $md[] = '| ' . implode(' | ', $row) . ' |';
    }
    return $md;
}

// A target: what, the goal in words, what was measured, and whether it holds
// (null: not measured in this run).
function target(&$targets, $what, $goal, $measured, $met)
{
    $targets[] = array($what, $goal, $measured, $met === null ? 'not judged' : ($met ? 'met' : '**missed**'));
}

function targets_table($targets)
{
    $md = array('## Targets', '');
    $md = array_merge($md, table(array('what', 'target', 'measured', ''), $targets));
    $md[] = '';
    return $md;
}

function machine_text($m, $after)
{
    $text = "Run of $m[date] on $m[cpu], $m[cores] cores of which $m[free_cores] were free"
        . " (90% idle or more over a second) at the start"
        . (isset($after['free_cores_after']) ? " and $after[free_cores_after] at the end" : '')
        . "; load average $m[load_before] before, "
        . (isset($after['load_after']) ? $after['load_after'] : '?') . " after."
        . " Engine: PHP $m[engine], built with -g -O2."
        . " Single-core cells on core $m[core], $m[pairs] pairs of processes per cell,"
        . " $m[rounds] rounds of about $m[round_seconds] s in each process."
        . ($m['quick'] == '1' ? ' **Quick trial run**: short rounds, few pairs.' : '');
    if ($m['vorel'] != 'yes') {
        $text .= "\n\n**The module did not build in this run: only the peers were measured.**";
    }
    return $text;
}

// ---- sections ------------------------------------------------------------------

// Fetch + read: returns the plot's data, one line per N.
function fetch_section($lines, $vorel, &$md, &$targets)
{
    $peers = array(
        'opcache_include' => 'OPcache include',
        'apcu_fetch' => 'apcu_fetch',
        'unserialize' => 'unserialize(file_get_contents())',
        'arrayobject' => 'new ArrayObject($a)',
    );
    $md[] = '## Fetch + one read, ns per request-side operation';
    $md[] = '';
    $md[] = 'Each method gives the script the N-element config (N strings and a nested array of ten),'
        . ' then reads its middle element. The ratio is the peer\'s time over vorel\'s within each'
        . ' pair of processes: above 1, vorel is faster.';
    $md[] = '';
    $header = array('N', 'vorel_fetch');
    foreach ($peers as $label) {
        $header[] = $label;
        $header[] = 'ratio';
    }
    $rows = array();
    $plot = "# N vorel opcache apcu unserialize arrayobject\n";
    $vorel_by_n = array();
    $ratios = array();
    $ns_list = array();
    foreach (select($lines, array('tag' => 'fetch', 'side' => 'vorel')) as $line) {
        $ns_list[$line['n']][] = (float)$line['ns'];
    }
    $sizes = array();
    foreach (select($lines, array('tag' => 'fetch')) as $line) {
        $sizes[(int)$line['n']] = true;
    }
    ksort($sizes);
    foreach (array_keys($sizes) as $n) {
        $v = isset($ns_list[$n]) ? median($ns_list[$n]) : null;
        $vorel_by_n[$n] = $v;
        $row = array(number_format($n), ns_text($v));
        $plot_row = array($n, $v === null ? '?' : $v);
        foreach ($peers as $method => $label) {
            $cell = select($lines, array('tag' => 'fetch', 'peer' => $method, 'n' => (string)$n));
            $peer_ns = median(column(select($cell, array('side' => 'peer')), 'ns'));
            $ratio = pair_ratio($cell, 'ns');
            $ratios[$method][$n] = $ratio;
            $row[] = ns_text($peer_ns);
            $row[] = ratio_text($ratio);
            $plot_row[] = $peer_ns === null ? '?' : $peer_ns;
        }
        $rows[] = $row;
        $plot .= implode(' ', $plot_row) . "\n";
    }
    $md = array_merge($md, table($header, $rows));
    $md[] = '';

    $ao = isset($ratios['arrayobject'][10]) ? $ratios['arrayobject'][10] : null;
    target($targets, 'vorel_fetch + read of 10 elements, against new ArrayObject($a) + read', 'at most 0.5x',
        $ao === null ? '-' : ratio_text(1 / $ao), $ao === null ? null : 1 / $ao <= 0.5);
    flat_target($lines, $sizes, $md, $targets);
    foreach (array('opcache_include' => array('OPcache include + read', 5), 'apcu_fetch' => array('apcu_fetch + read', 8)) as $method => $goal) {
        foreach (array(10 => $goal[1], 100000 => 1e4) as $n => $times) {
            $r = isset($ratios[$method][$n]) ? $ratios[$method][$n] : null;
            target($targets, "vorel_fetch + read against $goal[0], N = " . number_format($n),
                'at least ' . number_format($times) . 'x faster', $r === null ? '-' : ratio_text($r) . ' faster',
                $r === null ? null : $r >= $times);
        }
    }
    return $plot;
}

// Flat in N: vorel_fetch at each N against N = 10, within pairs.
function flat_target($lines, $sizes, &$md, &$targets)
{
    $rows = array();
    $worst = null;
    foreach (pair_cells_by_n_tag($lines, 'flat') as $n => $cell) {
        $ratio = pair_ratio($cell, 'ns');
        $large_over_small = $ratio ? 1 / $ratio : null;
        $rows[] = array(number_format($n), ns_text(median(column(select($cell, array('side' => 'vorel')), 'ns'))),
            ns_text(median(column(select($cell, array('side' => 'peer')), 'ns'))), ratio_text($large_over_small));
        if ($large_over_small !== null) {
            $worst = max($worst, $large_over_small, 1 / $large_over_small);
        }
    }
    if ($rows) {
        $md[] = 'vorel_fetch + read at N against the same at N = 10, in pairs of processes of their own'
            . ' (the time at N over the time at 10):';
        $md[] = '';
        $md = array_merge($md, table(array('N', 'vorel_fetch at N', 'at N = 10', 'ratio'), $rows));
        $md[] = '';
    }
    target($targets, 'vorel_fetch + read, N from 10 to ' . number_format(max(array_keys($sizes)))
        . ', each N against N = 10 in pairs', 'flat within 1.25x',
        $worst === null ? '-' : 'farthest ' . ratio_text($worst), $worst === null ? null : $worst <= 1.25);
}

// The flat cells by their larger N: both processes of a pair carry it.
function pair_cells_by_n_tag($lines, $tag)
{
    $by_n = array();
    foreach (select($lines, array('tag' => $tag)) as $line) {
        $by_n[(int)$line['of']][] = $line;
    }
    ksort($by_n);
    return $by_n;
}

function thaw_section($lines, $vorel, &$md)
{
    $md[] = '## Thaw + one read';
    $md[] = '';
    $md[] = 'vorel_fetch($name, true) copies the whole item into the request, as OPcache\'s include of this engine'
        . ' copies its array: the two whole copies side by side (no target; ratio as above).';
    $md[] = '';
    $rows = array();
    foreach (pair_cells_by_n($lines, 'thaw', 'opcache_include') as $n => $cell) {
        $rows[] = array(number_format($n), ns_text(median(column(select($cell, array('side' => 'vorel')), 'ns'))),
            ns_text(median(column(select($cell, array('side' => 'peer')), 'ns'))), ratio_text(pair_ratio($cell, 'ns')));
    }
    $md = array_merge($md, table(array('N', 'vorel_fetch thaw', 'OPcache include', 'ratio'), $rows));
    $md[] = '';
}

function pair_cells_by_n($lines, $tag, $peer)
{
    $cells = array();
    foreach (select($lines, array('tag' => $tag, 'peer' => $peer)) as $line) {
        $cells[(int)$line['n']][] = $line;
    }
    ksort($cells);
    return $cells;
}

function held_section($lines, $vorel, &$md, &$targets)
{
    $md[] = '## A read of a held object, foreach per element (N = 1,000)';
    $md[] = '';
    $md[] = 'Ratio here is vorel\'s time over the peer\'s within each pair: below 1, vorel is faster.';
    $md[] = '';
    $cases = array(
        array('held', 'arrayobject_held', '$c[$k] of a held FrozenArray', 'of an ArrayObject', 1.5),
        array('held', 'array_held', '$c[$k] of a held FrozenArray', 'of a plain array', null),
        array('foreach', 'array_foreach', 'foreach over a FrozenArray, per element', 'over the plain array', 1.5),
        array('foreach', 'arrayobject_foreach', 'foreach over a FrozenArray, per element', 'over an ArrayObject', null),
    );
    $rows = array();
    foreach ($cases as $case) {
        list($tag, $peer, $what, $against, $goal) = $case;
        $cell = select($lines, array('tag' => $tag, 'peer' => $peer));
        $ratio = pair_ratio($cell, 'ns');
        $vorel_over_peer = $ratio ? 1 / $ratio : null;
        $rows[] = array($what, ns_text(median(column(select($cell, array('side' => 'vorel')), 'ns'))),
            $against, ns_text(median(column(select($cell, array('side' => 'peer')), 'ns'))), ratio_text($vorel_over_peer));
        if ($goal !== null) {
            target($targets, "$what, against the same $against", 'at most ' . $goal . 'x',
                ratio_text($vorel_over_peer), $vorel_over_peer === null ? null : $vorel_over_peer <= $goal);
        }
    }
    $md = array_merge($md, table(array('what', 'vorel', 'against', 'peer', 'ratio'), $rows));
    $md[] = '';
}

function startup_section($lines, $vorel, &$md, &$targets)
{
    $md[] = '## Module startup and resident memory, one data file';
    $md[] = '';
    $md[] = 'Startup: the time from the start of the process to its script with the module loading the file,'
        . ' less the same with an empty data folder, against unserialize(file_get_contents()) of the file in a'
        . ' script. Peak: the process\'s peak resident memory at the start of its script, against the empty'
        . ' folder\'s resident memory + the file + the decoded value (what the engine\'s allocator holds for it)'
        . ' + the stored copy (the process memory it holds, as vorel_items() tells it). After: resident memory at the start of'
        . ' the script against the empty folder\'s + the stored copy. Medians over the pairs (triples here).';
    $md[] = '';
    $files = array();
    foreach (select($lines, array('tag' => 'startup')) as $line) {
        $files[$line['file']][$line['pair']][$line['mode']] = $line;
    }
    $rows = array();
    $worst = array('time' => array(), 'peak' => array(), 'after' => array());
    foreach ($files as $file => $pairs) {
        $time = $peak = $after = $module_s = $unser_s = $stored = $decoded = array();
        foreach ($pairs as $p) {
            if (!isset($p['module'], $p['baseline'], $p['unserialize'])) {
                continue;
            }
            $b = $p['baseline'];
            $m = $p['module'];
            $u = $p['unserialize'];
            $module_s[] = $m['started_s'] - $b['started_s'];
            $unser_s[] = $u['took_s'];
            $time[] = ($m['started_s'] - $b['started_s']) / $u['took_s'];
            $peak[] = $m['peak'] / ($b['rss'] + $m['bytes'] + $u['decoded'] + $m['stored']);
            $after[] = $m['rss'] / ($b['rss'] + $m['stored']);
            $stored[] = $m['stored'];
            $decoded[] = $u['decoded'];
            $bytes = $m['bytes'];
            $peak_bytes[] = $m['peak'];
            $rss_bytes[] = $m['rss'];
            $base_rss[] = $b['rss'];
        }
        if (!$time) {
            continue;
        }
        $rows[] = array($file, mib_text($bytes), ns_text(median($module_s) * 1e9), ns_text(median($unser_s) * 1e9),
            ratio_text(median($time)), mib_text(median($decoded)), mib_text(median($stored)),
            mib_text(median($peak_bytes)), ratio_text(median($peak)), mib_text(median($rss_bytes)),
            mib_text(median($base_rss)), ratio_text(median($after)));
        $worst['time'][$file] = median($time);
        $worst['peak'][$file] = median($peak);
        $worst['after'][$file] = median($after);
        unset($peak_bytes, $rss_bytes, $base_rss);
    }
    if (!$rows) {
        $md[] = '(not measured: it needs the module)';
        $md[] = '';
    } else {
        $md = array_merge($md, table(array('file', 'size', 'module startup', 'unserialize', 'ratio',
            'decoded', 'stored copy', 'peak', 'peak ratio', 'after', 'empty folder', 'after ratio'), $rows));
        $md[] = '';
    }
    $goals = array(
        'time' => array('module startup time against unserialize(file_get_contents())', 1.5),
        'peak' => array('peak resident memory during startup, against file + decoded value + stored copy', 1.15),
        'after' => array('resident memory after startup, against the baseline + the stored copy', 1.05),
    );
    foreach ($goals as $kind => $goal) {
        $values = $worst[$kind];
        if (!$values) {
            target($targets, $goal[0], 'at most ' . $goal[1] . 'x', '-', null);
            continue;
        }
        $missed = array();
        foreach ($values as $file => $ratio) {
            if ($ratio > $goal[1]) {
                $missed[] = "$file " . ratio_text($ratio);
            }
        }
        target($targets, $goal[0], 'at most ' . $goal[1] . 'x, every file',
            'worst ' . ratio_text(max($values)) . ($missed ? '; over: ' . implode(', ', $missed) : ''), !$missed);
    }
}

function threads_section($lines, $vorel, $machine, &$md, &$targets)
{
    // Free cores as counted just before the thread runs, when the run has that.
    $now = first_line($lines, 'threads_machine');
    if ($now) {
        $machine['free_cores'] = $now['free_cores'];
        $machine['idle'] = $now['idle'];
    }
    $md[] = '## Requests per second with T threads (tests/php55/mthost, one core per thread)';
    $md[] = '';
    $md[] = "Each request fetches the 1,000-element config and reads ten elements (vorel), or builds and reads"
        . " a ten-element array of its own (the engine alone, no module). The host runs no opcode cache, so the"
        . " engine compiles the request script on every request, and it maps a script file into memory to do"
        . " so and unmaps it after: each unmap takes the process's address-space lock and flushes every other"
        . " thread's address translations, which serialises the threads (\"mapped\"). \"read\": the same"
        . " script padded after __halt_compiler(), where the engine's scanner stops, to a length that makes the"
        . " engine read the file instead (a file whose last page has fewer than 32 bytes to spare is not"
        . " mapped). Scaling is the rate of T threads over the rate of"
        . " one thread, in the same run; the target is 0.9 T. $machine[free_cores] of $machine[cores]"
        . " cores were free (90% idle or more over a second) just before the thread runs"
        . (isset($machine['idle']) ? "; idle share per core: $machine[idle]" : '') . '.';
    $md[] = '';
    $variants = array(
        'threads_read' => 'vorel, script read',
        'threads' => 'vorel, script mapped',
        'threads_engine_read' => 'engine alone, script read',
        'threads_engine' => 'engine alone, script mapped',
    );
    $rows = array();
    $scaling = array();
    foreach ($variants as $tag => $label) {
        $rates = array();
        foreach (select($lines, array('tag' => $tag)) as $line) {
            $rates[(int)$line['threads']][] = (float)$line['per_second'];
        }
        ksort($rates);
        if (!isset($rates[1])) {
            continue;
        }
        $one = median($rates[1]);
        foreach ($rates as $t => $list) {
            $rate = median($list);
            $scaling[$tag][$t] = $rate / $one;
            $rows[] = array($label, $t, number_format($rate, 0), ratio_text($rate / $one),
                number_format($rate / $one / $t, 2));
        }
    }
    if (!$rows) {
        $md[] = '(not measured: it needs the threaded host)';
    } else {
        $md = array_merge($md, table(array('requests', 'T', 'requests/s', 'against 1 thread', 'per thread'), $rows));
    }
    $md[] = '';
    $judged_tag = isset($scaling['threads_read']) ? 'threads_read' : 'threads';
    if (!isset($scaling[$judged_tag])) {
        target($targets, 'requests per second with T threads against one thread', 'at least 0.9 T', '-', null);
        return;
    }
    // Only a T that had as many free cores is judged; on a busy machine none is.
    $met = null;
    $texts = array();
    foreach (array('threads_read' => 'read', 'threads' => 'mapped') as $tag => $label) {
        if (!isset($scaling[$tag])) {
            continue;
        }
        $parts = array();
        foreach ($scaling[$tag] as $t => $s) {
            if ($t == 1) {
                continue;
            }
            $judged = $tag == $judged_tag && $t <= $machine['free_cores'];
            $parts[] = "T=$t " . number_format($s, 2) . ($tag == $judged_tag && !$judged ? ' (not judged)' : '');
            if ($judged) {
                $met = ($met === null ? true : $met) && $s >= 0.9 * $t;
            }
        }
        $texts[] = "$label: " . implode(', ', $parts);
    }
    $measured = implode('; ', $texts);
    if ($met === null) {
        $measured .= "; only {$machine['free_cores']} cores were free, so no T is judged";
    }
    target($targets, 'requests per second with T threads against one thread (T up to 8, judged on the read'
        . ' script where the machine had T free cores: ' . $machine['free_cores'] . ' here)', 'at least 0.9 T',
        $measured, $met);
}
