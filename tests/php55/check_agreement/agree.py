#!/usr/bin/env python3
"""Holds `vorel check --json` against a real engine startup, case by case.

Each case is one folder: a folder of constant files or of data files from
tests/fixtures/check/ or examples/, one of their files alone in a scratch
folder, or a file made here (GENERATED). Both sides read the same folder.

Both sides give a verdict for each file of the case, and the two must match
on every file: "error" where something is lost, else "warning" where
something is not as written, else "clean". The check's verdict on a file is
its worst problem there; a file that an error of another file names as "not
loaded after it" is an error too. A check error on a file that stops the scan
counts where the engine loses a later file it names (a folder named like a
constant file loses nothing itself; the files after it do). After a fatal end
of startup nothing is served: only the case's verdict counts.

The engine's verdict comes from what startup left behind (startup_dump.php),
held against the files as written:
  error    startup ended with a fatal error (exit 255, or the script never
           ran to its end); a data file that the scanner offers is not
           stored; an entry of a constant file defines no constant.
  warning  a stored item is not the file's value as the engine's own
           unserialize() reads it (the copier changed it), or the file has
           bytes after the value; a constant's value is not the entry's value
           as written; a name that an earlier entry defined already (the
           first value stays); a line that is no entry at all; a constant of
           the module that no entry names.
  clean    everything stored as written.

The engine's integer is 64 bits here (Linux); the check applies the 32-bit
rules of the Windows target (integer keys that wrap, integers that become
floats, integer constants clamped to the 32-bit range). Such a problem is
left out of the check's verdict, named on the case's line, and counts as
agreement only when its message says that it is the target's rule.
"""

import argparse
import base64
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
RANK = {"clean": 0, "warning": 1, "error": 2}


@dataclass
class Case:
    name: str    # as printed: the fixture's path in the repository
    kind: str    # "constants" or "data": which setting the folder goes to
    folder: str  # the folder both sides read


@dataclass
class Side:
    """One side's findings, file by file: the key is the file's name in the
    case's folder ("" for what belongs to no one file)."""
    files: dict = field(default_factory=dict)      # name -> [(severity, text)]
    unloaded: set = field(default_factory=set)     # check: files it says startup leaves out
    stops: dict = field(default_factory=dict)      # check: file -> the later files its error leaves out
    reports: list = field(default_factory=list)    # engine: what it printed on standard error
    fatal: str = ""                                # engine: startup ended in a fatal error
    failed: str = ""                               # it did not run as it should (a crash, say)
    target_rules: list = field(default_factory=list)   # check: 32-bit rules of the target
    target_unsaid: list = field(default_factory=list)  # ... whose message does not say so

    def add(self, name, severity, text):
        self.files.setdefault(name, []).append((severity, text))

    def file_verdict(self, name):
        if name in self.unloaded or self.fatal:
            return "error"
        return max((s for s, _ in self.files.get(name, [])), key=RANK.get, default="clean")

    def verdict(self):
        if self.fatal or self.failed:
            return "error" if self.fatal else "failed"
        names = set(self.files) | self.unloaded
        return max((self.file_verdict(n) for n in names), key=RANK.get, default="clean")


# ---- the cases ----

def copy_alone(source, scratch):
    """SOURCE alone in the empty folder SCRATCH; returns SCRATCH."""
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    target = os.path.join(scratch, os.path.basename(source))
    if os.path.isdir(source):
        shutil.copytree(source, target)
    else:
        shutil.copy2(source, target)
    return scratch


def nested(depth):
    """An array nested DEPTH levels deep, a null at the bottom."""
    return b"a:1:{i:0;" * depth + b"N;" + b"}" * depth


def shared_arrays(levels):
    """Arrays that share one another through r:, each level twice the one
    below: a small file whose persistent copy would never end."""
    text = f"a:{levels}:{{i:0;a:0:{{}}"
    for k in range(1, levels):
        previous = 2 if k == 1 else 3 * (k - 1)
        text += f"i:{k};a:2:{{i:0;r:{previous};i:1;r:{previous};}}"
    return (text + "}").encode()


def write_generated(folder, name, content):
    """A case of its own: NAME in FOLDER; None as CONTENT makes NAME a folder,
    an int a sparse file of that size."""
    os.makedirs(folder)
    path = os.path.join(folder, name)
    if content is None:
        os.makedirs(path)
    elif isinstance(content, int):
        with open(path, "wb") as f:
            f.truncate(content)
    else:
        with open(path, "wb") as f:
            f.write(content)
    return folder


# Cases too large or too odd to check in: the decoder's nesting limit from
# both sides, a file of 2 GiB (sparse, so it costs no disk), a copy larger
# than the memory that startup allows, a folder named
# like a data file, lines of a constant file that define nothing, a bare word
# of the INI syntax (yes) followed by more text, a syntax error on the last
# line (the parser has taken the entry up to it), and values that name one of
# the engine's own constants or are an expression.
GENERATED = [
    ("deep_limit", "data", "deep.data", nested(4096)),
    ("deep_past_limit", "data", "deep.data", nested(4097)),
    ("big", "data", "big.data", 2 ** 31),
    ("shared_arrays", "data", "shared.data", shared_arrays(40)),
    ("folder_data", "data", "folder.data", None),
    ("no_constant", "constants", "lines.ini", b"FLAG_ONLY\nlist[] = 1\n"),
    ("word_after_yes", "constants", "words.ini", b"str ANSWER = yes please\nstr AFTER = 1\n"),
    ("syntax_last_line", "constants", "last.ini", b"str FIRST = 1\nstr BROKEN = a = b\n"),
    ("engine_constant", "constants", "levels.ini", b"int LEVEL = E_ALL\nint BITS = 1|2\n"),
    # Rewrites of a string's text, and a zero that is true.
    ("bare_word_constant", "constants", "words.ini",
     b"str HOST = db1\nstr MSG = connect to HOST now\n"),
    ("unset_variable", "constants", "env.ini", b"str HOME_DIR = ${VOREL_CHECK_NEVER_SET}\n"),
    ("bool_zero_float", "constants", "flags.ini", b"bool OFF = 0.0\n"),
    ("tab_after_prefix", "constants", "tab.ini", b"int\tPORT = 80\n"),
    ("reference_left_alone", "data", "left.data",
     b"a:3:{i:0;a:0:{}i:1;a:1:{i:0;R:2;}i:18446744073709551617;N;}"),
    ("reference_left_alone_later", "data", "later.data",
     b"a:3:{i:1;a:1:{i:0;a:0:{}}i:0;R:3;i:18446744073709551617;N;}"),
    ("open_quote", "constants", "quote.ini", b'str A = 1\nstr B = "open\nstr C = 3\n'),
    ("extension_case_data", "data", "x.DATA", b"i:1;"),
    ("extension_case_ini", "constants", "a.INI", b"str A = 1\n"),
    ("windows_device", "data", "aux.data", b"i:1;"),
    ("duplicate_key", "data", "dup.data", b'a:2:{i:0;s:5:"first";i:0;s:6:"second";}'),
    ("same_string_and_integer_key", "data", "same.data", b'a:2:{s:1:"7";i:1;i:7;i:2;}'),
    ("object_older_form", "data", "old.data", b'a:1:{i:0;o:1:"s:1:"a";i:1;}}'),
    ("table_beyond_limit", "data", "table.data", b"a:200000000:{i:0;i:0;}"),
]


def make_cases(root, work):
    folders = [
        ("tests/fixtures/check/constants", "constants"),
        ("tests/fixtures/check/data", "data"),
        ("tests/fixtures/check/more", "data"),
        ("examples/constants", "constants"),
        ("examples/data", "data"),
    ]
    cases = []
    for relative, kind in folders:
        folder = os.path.join(root, relative)
        cases.append(Case(relative, kind, folder))
        for entry in sorted(os.listdir(folder)):
            name = relative + "/" + entry
            scratch = os.path.join(work, name.replace("/", "__"))
            cases.append(Case(name, kind, copy_alone(os.path.join(folder, entry), scratch)))
    for what, kind, name, content in GENERATED:
        folder = write_generated(os.path.join(work, "generated", what), name, content)
        cases.append(Case(f"generated/{what}/{name}", kind, folder))
    # The decoder's fuzzing seeds, each as a data file: texts of every
    # record kind, well and badly formed.
    seeds = "tests/fuzz/corpus/decode"
    for entry in sorted(os.listdir(os.path.join(root, seeds))):
        with open(os.path.join(root, seeds, entry), "rb") as seed:
            content = seed.read()
        folder = write_generated(os.path.join(work, "seeds", entry), "seed.data", content)
        cases.append(Case(f"{seeds}/{entry}", "data", folder))
    return cases


def scanned(folder, extension):
    """The entries that the module's scanner offers, in its order: the last
    extension matches exactly, sorted byte by byte."""
    names = []
    for name in sorted(os.listdir(os.fsencode(folder))):
        dot = name.rfind(b".")
        if dot >= 0 and name[dot:] == extension:
            names.append(name)
    return names


# ---- the check's side ----

TARGET_RULE_CODES = {"wide-integer", "wide-key", "windows-name", "case-collision"}
UNLOADED = re.compile(r"not loaded after it: (.*)$")


def is_target_rule(problem):
    return problem["code"] in TARGET_RULE_CODES or (
        problem["code"] == "value-changes" and "32-bit" in problem["message"])


def says_target_rule(message):
    return re.search(r"\btarget\b|Windows", message) is not None


def file_key(path, case):
    """The name of a problem's file in the case's folder."""
    if not path:
        return ""
    relative = os.path.relpath(path, case.folder)
    return "" if relative == "." else relative


def problem_text(problem):
    if "line" in problem:
        where = f"line {problem['line']}" if problem["line"] is not None else "file"
    else:
        where = f"byte {problem.get('byte')}"
    return f"{where}: {problem['code']}: {problem['message']}"


def add_problem(side, problem, case):
    name, text = file_key(problem.get("file"), case), problem_text(problem)
    if is_target_rule(problem):
        side.target_rules.append(f"{name} {text}")
        if not says_target_rule(problem["message"]):
            side.target_unsaid.append(f"{name} {text}")
        return
    side.add(name, problem["severity"], text)
    unloaded = UNLOADED.search(problem["message"])
    if problem["severity"] == "error" and unloaded:
        later = unloaded.group(1).split(", ")
        side.unloaded.update(later)
        side.stops.setdefault(name, set()).update(later)


def check_side(case, args):
    side = Side()
    proc = subprocess.run([args.vorel, "check", "--json", case.folder],
                          capture_output=True, env=args.env, timeout=args.timeout)
    try:
        doc = json.loads(proc.stdout)
    except ValueError:
        side.failed = (f"check printed no JSON (exit {proc.returncode}): "
                       + proc.stderr.decode(errors="replace").strip())
        return side
    for problem in doc["problems"]:
        add_problem(side, problem, case)
    expected_status = 1 if doc["errors"] > 0 else 0
    if proc.returncode != expected_status:
        side.failed = f"check exits {proc.returncode} with {doc['errors']} errors"
    return side


# ---- the engine's side: running startup ----

def run_startup(case, args):
    """Runs the engine with the module over the case's folder; returns the
    exit status, the dump's records and what it printed on standard error
    (where the command-line engine logs every report, startup's too)."""
    ini_path = case.folder if case.kind == "constants" else args.empty
    data_path = case.folder if case.kind == "data" else args.empty
    command = [args.php, "-n", "-d", "extension=" + args.module,
               "-d", "vorel.ini_path=" + ini_path, "-d", "vorel.data_path=" + data_path,
               "-d", "display_startup_errors=1", "-d", "error_reporting=-1",
               "-r", args.script]
    proc = subprocess.run(command, capture_output=True, env=args.env, timeout=args.timeout)
    records = []
    for line in proc.stdout.split(b"\n"):
        fields = line.split(b" ")
        if fields[0] in (b"item", b"constant", b"parsed", b"done"):
            records.append([fields[0].decode()] + [base64.b64decode(f) for f in fields[1:]])
    reports = [r for r in proc.stderr.decode(errors="replace").splitlines() if r.strip()]
    return proc.returncode, records, reports


def parse_scalar(serialized):
    """(type letter, value) of a serialized scalar: i, d, b, s or N."""
    letter = chr(serialized[0])
    if letter == "N":
        return "N", None
    if letter == "s":
        length_end = serialized.index(b":", 2)
        length = int(serialized[2:length_end])
        return "s", serialized[length_end + 2:length_end + 2 + length]
    body = serialized[2:-1].decode()
    if letter == "i":
        return "i", int(body)
    if letter == "d":
        return "d", float(body)
    if letter == "b":
        return "b", body == "1"
    return letter, serialized


# ---- the engine's side: data files ----

def shorten(serialized, limit=60):
    text = serialized.decode(errors="replace")
    return text if len(text) <= limit else text[:limit] + "..."


def declared_elements(serialized):
    """The element counts of the arrays of a serialized value, summed (a
    rough count: a string's text may hold what looks like an array)."""
    return sum(int(n) for n in re.findall(rb"a:(\d+):\{", serialized))


CANONICAL_INTEGER = re.compile(rb"-?(0|[1-9][0-9]*)\Z")


def engine_key(letter, text):
    """The key of the engine's array for a key record: an integer wraps to
    64 bits, a string of a canonical integer that fits is that integer."""
    if letter == b"i":
        return ((int(text) + 2 ** 63) % 2 ** 64) - 2 ** 63
    if CANONICAL_INTEGER.match(text) and -2 ** 63 <= int(text) < 2 ** 63:
        return int(text)
    return text


def has_duplicate_key(serialized):
    """Whether an array of the text names one key twice (the later element
    replaces the earlier one); None where the text is not one that this
    small reader knows (objects, say)."""
    token = re.compile(rb"([iN]):?(-?\d*);|([bd]):[^;]*;|([rR]):\d+;|s:(\d+):\"|a:(\d+):\{|\}")
    stack = []  # per open array: [keys seen, whether the next record is a key]
    at, found = 0, False
    while at < len(serialized):
        m = token.match(serialized, at)
        if not m:
            return None if at == 0 or stack else found
        at = m.end()
        text = None
        letter = m.group(0)[:1]
        if m.group(5) is not None:  # a string: its text follows
            length = int(m.group(5))
            text = serialized[at:at + length]
            at += length + 2
        elif letter == b"i":
            text = m.group(2)
        if stack and stack[-1][1] and letter != b"}":
            key = engine_key(letter, text or b"")
            found = found or key in stack[-1][0]
            stack[-1][0].add(key)
            stack[-1][1] = False
            continue
        if stack and letter != b"}":
            stack[-1][1] = True
        if letter == b"a":
            stack.append([set(), True])
        elif letter == b"}":
            if not stack:
                return found
            stack.pop()
            if stack:
                stack[-1][1] = True
    return found


def judge_item(side, name, record):
    _, _, source, stored, decoded, used = record
    with open(source, "rb") as f:
        content = f.read()
    if stored == content:
        return
    used = int(used)
    if has_duplicate_key(content):
        side.add(name, "warning", f"stored as {shorten(stored)}: the file names a key twice")
        return
    if declared_elements(stored) < declared_elements(content):
        side.add(name, "warning", f"stored as {shorten(stored)}, with fewer elements than the file has")
        return
    if stored != decoded:
        side.add(name, "warning", f"stored as {shorten(stored)}; the file's value is {shorten(decoded)}")
    elif used < len(content):
        side.add(name, "warning", f"stored; the {len(content) - used} bytes after the value are ignored")
    # Otherwise the same value, which serialize() writes in other bytes.


def judge_data(side, case, items):
    by_source = {record[2]: record for record in items}
    for entry in scanned(case.folder, b".data"):
        name = entry.decode(errors="replace")
        record = by_source.get(os.fsencode(case.folder) + b"/" + entry)
        if record is None:
            side.add(name, "error", "not stored")
        else:
            judge_item(side, name, record)


# ---- the engine's side: constant files ----
#
# A constant file is read here as its author wrote it, to know what each entry
# asks for: a line "KEY = VALUE" (outside comments and section headers) is an
# entry; a prefix "int ", "str ", "float " or "bool " on KEY gives the type and
# the key's last word the name; no prefix is a string named by the whole key
# (or, when the key has a space, by its last word, which the module cannot
# parse). VALUE is the text between double quotes, or the text up to a ";"
# comment. A leading UTF-8 byte-order mark is no part of what the author wrote.
# A number that reads as zero means false. An unquoted value (other than a
# string's, which is text as written) made of words, numbers and the INI operators may name
# constants (E_ALL) or be an expression (1|2): what it asks for is what the
# engine's own parser makes of it, where the file parses. The words that the
# parser turns into "1" or "" (yes, off, ...) stay as written.

PREFIXES = (("int ", "int"), ("str ", "str"), ("float ", "float"), ("bool ", "bool"))
FALSE_TEXTS = {"", "0", "false", "off", "no", "none", "null"}
FLOAT_TEXT = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
EXPRESSION = re.compile(r"[\w\s|&~!^()]+")
INI_WORDS = {"true", "on", "yes", "false", "off", "no", "none", "null"}


@dataclass
class Entry:
    file: str
    line: int
    key: str
    kind: str = ""
    name: str = ""
    value: str = ""
    is_entry: bool = True  # False: a line that is no "KEY = VALUE" entry


def written_value(text):
    """The value's text and whether it is quoted."""
    text = text.strip()
    if text.startswith('"'):
        end = text.find('"', 1)
        return (text[1:] if end < 0 else text[1:end]), True
    return text.split(";", 1)[0].strip(), False


def name_of(key):
    """The type and name the author meant: a tab after the prefix counts as
    the space it looks like."""
    for prefix, kind in PREFIXES:
        if key.startswith(prefix) or key.startswith(prefix[:-1] + "\t"):
            return kind, re.split(r"[ \t]", key)[-1]
    return "str", key.rsplit(" ", 1)[-1]


def read_entries(path, shown, parsed):
    with open(path, "rb") as f:
        text = f.read()
    if text.startswith(b"\xef\xbb\xbf"):
        text = text[3:]
    entries = []
    for number, raw in enumerate(text.decode("latin-1").splitlines(), 1):
        line = raw.strip()
        if not line or line[0] in ";#[":
            continue
        if "=" not in line:
            entries.append(Entry(shown, number, line, is_entry=False))
            continue
        key, value = line.split("=", 1)
        key = key.strip()
        if key.endswith("]") and "[" in key:
            entries.append(Entry(shown, number, key, is_entry=False))
            continue
        kind, name = name_of(key)
        text, quoted = written_value(value)
        # A string's text is what its author wrote, bare words and all.
        if (not quoted and kind != "str" and EXPRESSION.fullmatch(text)
                and text.lower() not in INI_WORDS):
            text = parsed.get(key, text)
        entries.append(Entry(shown, number, key, kind, name, text))
    return entries


def as_written(entry, letter, value):
    """Whether the constant (serialized type letter and value) is what the
    entry asks for."""
    if entry.kind == "int":
        return letter == "i" and str(value) == entry.value
    if entry.kind == "float":
        return (letter == "d" and FLOAT_TEXT.fullmatch(entry.value) is not None
                and float(entry.value) == value)
    if entry.kind == "bool":
        zero = FLOAT_TEXT.fullmatch(entry.value) is not None and float(entry.value) == 0
        return letter == "b" and value == (entry.value.lower() not in FALSE_TEXTS and not zero)
    return letter == "s" and value == entry.value.encode("latin-1")


def judge_entry(side, entry, constants, first_at):
    where = f"line {entry.line}"
    if not entry.is_entry:
        side.add(entry.file, "warning", f"{where}: {entry.key!r} is no entry: nothing defined")
        return
    if entry.name in first_at:
        side.add(entry.file, "warning",
                 f"{where}: {entry.name} was defined at {first_at[entry.name]}, whose value stays")
        return
    if entry.name not in constants:
        side.add(entry.file, "error", f"{where}: {entry.kind} {entry.name} = {entry.value!r} is not defined")
        return
    first_at[entry.name] = f"{entry.file}:{entry.line}"
    letter, value = constants[entry.name]
    if not as_written(entry, letter, value):
        side.add(entry.file, "warning", f"{where}: {entry.key} = {entry.value!r} is defined as {letter}:{value!r}")


def judge_constants(side, case, constants, parsed):
    """PARSED: file name -> {key: value} as the engine's parser reads it."""
    first_at = {}
    for name in scanned(case.folder, b".ini"):
        path = os.path.join(os.fsencode(case.folder), name)
        shown = name.decode(errors="replace")
        if not os.path.isfile(path):
            side.add(shown, "warning", "named like a constant file, but not a file: nothing of it is loaded")
            continue
        for entry in read_entries(path, shown, parsed.get(name.decode("latin-1"), {})):
            judge_entry(side, entry, constants, first_at)
    for name in constants:
        if name not in first_at:
            side.add("", "warning", f"{name} is defined, but no entry names it as written")


def judge_passed_by(side, case, extension):
    """The files that the scanner passes by although their extension differs
    only by case (x.DATA): present, never loaded."""
    for name in sorted(os.listdir(os.fsencode(case.folder))):
        dot = name.rfind(b".")
        if dot >= 0 and name[dot:] != extension and name[dot:].lower() == extension:
            side.add(name.decode(errors="replace"), "warning", "not loaded: the extension's case differs")


def engine_side(case, args):
    side = Side()
    status, records, reports = run_startup(case, args)
    side.reports = reports
    judge_passed_by(side, case, b".data" if case.kind == "data" else b".ini")
    # Whatever the files hold, startup never crashes: a signal fails the case.
    if status < 0 or (status > 128 and status != 255):
        side.failed = f"startup crashed (exit {status})"
        return side
    if status == 255 or not records or records[-1][0] != "done":
        fatal = next((r for r in reports if "Fatal error" in r), "no fatal error reported")
        side.fatal = f"startup ends with exit {status}: {fatal}"
        return side
    if case.kind == "data":
        judge_data(side, case, [r for r in records if r[0] == "item"])
    else:
        constants = {r[1].decode("latin-1"): parse_scalar(r[2]) for r in records if r[0] == "constant"}
        parsed = {}
        for record in (r for r in records if r[0] == "parsed"):
            parsed.setdefault(record[1].decode("latin-1"), {})[record[2].decode("latin-1")] = \
                record[3].decode("latin-1")
        judge_constants(side, case, constants, parsed)
    return side


# ---- holding them against each other ----

def stop_is_seen(name, check, engine):
    """Whether the check's error on NAME is for a stop of the scan that the
    engine shows: a later file it names is lost. A folder that stops the scan
    of constant files loses nothing itself; the files after it do."""
    return any(engine.file_verdict(later) == "error" for later in check.stops.get(name, ()))


def file_disagreements(check, engine):
    """The files on which the two verdicts differ. After a fatal end of
    startup nothing is served, so only the whole case's verdict counts."""
    if engine.fatal or check.failed or engine.failed:
        return []
    names = set(check.files) | check.unloaded | set(engine.files)
    return sorted(n for n in names if check.file_verdict(n) != engine.file_verdict(n)
                  and not (check.file_verdict(n) == "error" and stop_is_seen(n, check, engine)))


def details(check, engine, names):
    lines = []
    if check.failed:
        lines.append(f"    check failed: {check.failed}")
    if engine.fatal or engine.failed:
        lines.append(f"    engine: {engine.fatal or engine.failed}")
    for name in names:
        lines.append(f"    {name or '(folder)'}: check {check.file_verdict(name)}, engine {engine.file_verdict(name)}")
        lines += [f"      check:  {s}: {t}" for s, t in check.files.get(name, [])]
        if name in check.unloaded:
            lines.append("      check:  error: named as not loaded after an earlier file's error")
        lines += [f"      engine: {s}: {t}" for s, t in engine.files.get(name, [])]
    lines += [f"    check:  32-bit target rule: {t}" for t in check.target_rules]
    return lines


def compare(case, args):
    try:
        check, engine = check_side(case, args), engine_side(case, args)
    except subprocess.TimeoutExpired as timeout:
        return False, f"DISAGREE {case.name}: {timeout.cmd[0]} ran longer than {args.timeout} s"
    differing = file_disagreements(check, engine)
    agrees = (check.verdict() == engine.verdict() and not differing and not check.target_unsaid
              and not check.failed and not engine.failed)
    line = (f"{'agree' if agrees else 'DISAGREE':8} {case.name}: "
            f"check {check.verdict()}, engine {engine.verdict()}")
    if check.target_rules:
        said = "which says so" if not check.target_unsaid else "which does not say it is the target's rule"
        line += (f"; check's verdict leaves out {len(check.target_rules)} warning(s) for a 32-bit rule"
                 f" of the Windows target, {said}")
    if args.verbose:
        shown = sorted(set(check.files) | check.unloaded | set(engine.files))
        extra = details(check, engine, shown) + [f"    engine report: {r}" for r in engine.reports]
    elif not agrees:
        extra = details(check, engine, differing) + [f"    engine report: {r}" for r in engine.reports]
    else:
        extra = []
    return agrees, "\n".join([line] + extra)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vorel", required=True, help="the host program")
    parser.add_argument("--php", required=True, help="the engine's command-line program")
    parser.add_argument("--module", required=True, help="the module built for the engine")
    parser.add_argument("--root", required=True, help="the repository")
    parser.add_argument("--work", required=True, help="scratch folder for the cases")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one run of either side")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    args.empty = os.path.join(args.work, "empty")
    os.makedirs(args.empty)
    with open(os.path.join(HERE, "startup_dump.php")) as f:
        args.script = f.read()
    # Byte order for the scanner's sort; none of the caller's engine settings.
    args.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    cases = make_cases(os.path.abspath(args.root), os.path.abspath(args.work))

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda case: compare(case, args), cases))
    for _, text in results:
        print(text)
    failed = sum(1 for agrees, _ in results if not agrees)
    print(f"check_agreement: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
