// Constant files: the startup scan of vorel.ini_path, the typed keys, the
// command-line rule, and the per-request file given by configuration or set
// by a script.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "constants.h"
#include "module_fixture.h"
#include "script.h"
#include "settings.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// A value as a test reads it: "int(80)", "float(1.5)", "bool(true)",
// "string(80)".
std::string describe(const zval *value) {
  char buf[64];
  switch (Z_TYPE_P(value)) {
    case IS_LONG:
      return "int(" + std::to_string(Z_LVAL_P(value)) + ")";
    case IS_DOUBLE:
      snprintf(buf, sizeof buf, "float(%.17g)", Z_DVAL_P(value));
      return buf;
    case IS_BOOL:
      return Z_LVAL_P(value) ? "bool(true)" : "bool(false)";
    case IS_STRING:
      return "string(" + std::string(Z_STRVAL_P(value), Z_STRLEN_P(value)) + ")";
    default:
      return "type " + std::to_string(Z_TYPE_P(value));
  }
}

// The constant as a script sees it, or "undefined".
std::string constant(const char *name, void ***tsrm_ls) {
  zval value;
  if (!zend_get_constant(name, static_cast<zend_uint>(strlen(name)), &value, tsrm_ls))
    return "undefined";
  std::string text = describe(&value);
  zval_dtor(&value);
  return text;
}

const zend_constant *find_in(HashTable *table, const char *name) {
  void *data = nullptr;
  if (zend_hash_find(table, name, static_cast<zend_uint>(strlen(name) + 1), &data) != 0)
    return nullptr;
  return static_cast<const zend_constant *>(data);
}

// Which table holds the constant: "persistent" (module startup's, owned by
// the module), "request" (a per-request file's), or "none".
std::string where(const char *name, void ***tsrm_ls) {
  const zend_constant *c = find_in(zend_constants_table(tsrm_ls), name);
  if (c) {
    bool own = c->module_number == zend_find_module("vorel")->module_number &&
               c->flags == (CONST_CS | CONST_PERSISTENT | CONST_CT_SUBST);
    return own ? "persistent" : "persistent, wrong owner or flags";
  }
  c = find_in(zend_request_constants_table(tsrm_ls), name);
  if (c) {
    bool own = c->module_number == PHP_USER_CONSTANT && c->flags == CONST_CS;
    return own ? "request" : "request, wrong owner or flags";
  }
  return "none";
}

// Names of the constants that module startup defined, in the table's order.
std::vector<std::string> startup_constants(void ***tsrm_ls) {
  std::vector<std::string> names;
  HashTable *table = zend_constants_table(tsrm_ls);
  int own = zend_find_module("vorel")->module_number;
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_data_ex(table, &data, &pos) == 0;
       zend_hash_move_forward_ex(table, &pos)) {
    const zend_constant *c = static_cast<const zend_constant *>(data);
    if (c->module_number == own) names.push_back(c->name);
  }
  return names;
}

int request_constant_count(void ***tsrm_ls) {
  return zend_hash_num_elements(zend_request_constants_table(tsrm_ls));
}

// The report line of a redefinition; the message carries its own line end.
// The notice of a refused redefinition. Made while a script function runs
// (ini_set), it begins with that function's name.
std::string redefined(const std::string &name, const std::string &path, int line,
                      const std::string &function = "") {
  // The engine's own notice first, then the module's.
  return "Notice: Constant " + name + " already defined\n" + "Notice: " +
         (function.empty() ? "" : function + "(): ") + "Constant '" + name + "' redefined in " +
         path + " line " + std::to_string(line) + "\n\n";
}

std::string cannot_read(const std::string &path) {
  return "Warning: vorel cannot read " + path + "\n";
}

// ini_set's result: the old value's text, or "false".
std::string ini_set(const std::string &path, void ***tsrm_ls) {
  zval *result = script_ini_set("vorel.per_request_ini", path.c_str(), tsrm_ls);
  std::string text = Z_TYPE_P(result) == IS_STRING
                         ? std::string(Z_STRVAL_P(result), Z_STRLEN_P(result))
                         : (Z_TYPE_P(result) == IS_BOOL && !Z_LVAL_P(result) ? "false"
                                                                             : describe(result));
  zval_ptr_dtor(&result);
  return text;
}

// Runs the setting's own change handler, as the engine would at that stage.
int run_handler(const char *text, int stage, void ***tsrm_ls) {
  zend_ini_entry *entry =
      zend_ini_find_entry("vorel.per_request_ini", sizeof("vorel.per_request_ini"), tsrm_ls);
  EXPECT_NE(entry, nullptr);
  if (!entry) return 99;
  return entry->on_modify(entry, const_cast<char *>(text),
                          text ? static_cast<zend_uint>(strlen(text)) : 0, entry->mh_arg1,
                          entry->mh_arg2, entry->mh_arg3, stage, tsrm_ls);
}

typedef std::vector<std::string> names;

struct PathCase {
  std::string path;
  const char *why;
};

class ConstantFileTest : public ModuleTest {};

/* ---- the startup scan ---- */

// One directory holds every kind of name: only entries whose last extension
// is exactly ".ini" are loaded, in byte order, so the first of them defines
// FIRST and the later ones are refused with a notice.
TEST_F(ConstantFileTest, ScanLoadsExactExtensionInByteOrder) {
  TempDir dir;
  // Windows folds the case of file names, so there "A.INI" would open a.ini
  // again: the upper-case name is another one.
#ifdef _WIN32
  const char *upper = "C.INI";
#else
  const char *upper = "A.INI";
#endif
  const std::pair<const char *, const char *> files[] = {
      {"noext", "noext"},  {"c.txt", "ctxt"}, {"b.ini", "b"},   {"a.ini.bak", "abak"},
      {"a.ini", "a"},      {"a.b.ini", "ab"}, {upper, "AINI"},   {".ini", "dot"},
  };
  for (const auto &[file, tag] : files)
    dir.write(file, std::string("F_") + tag + " = 1\nFIRST = " + tag + "\n");
  start({{"vorel.ini_path", dir.path()}});
  EXPECT_EQ(report_text(), redefined("FIRST", dir.file("a.b.ini"), 2) +
                               redefined("FIRST", dir.file("a.ini"), 2) +
                               redefined("FIRST", dir.file("b.ini"), 2));
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(startup_constants(tsrm_ls), (names{"F_dot", "FIRST", "F_ab", "F_a", "F_b"}))
        << "A.INI: case counts; a.ini.bak: last extension; c.txt, noext: no match";
    EXPECT_EQ(constant("FIRST", tsrm_ls), "string(dot)");
    EXPECT_EQ(where("FIRST", tsrm_ls), "persistent");
  });
}

// The directory text is used as it stands, so a trailing separator doubles.
TEST_F(ConstantFileTest, DirectoryEndingInSeparatorGivesDoubledSeparator) {
  TempDir dir;
  dir.write("a.ini", "X = 1\n");
  dir.write("b.ini", "X = 2\n");
  start({{"vorel.ini_path", dir.path() + PHP_DIR_SEPARATOR_TEXT}});
  EXPECT_EQ(report_text(),
            redefined("X", dir.path() + PHP_DIR_SEPARATOR_TEXT PHP_DIR_SEPARATOR_TEXT "b.ini", 1));
  request([&](void ***tsrm_ls) { EXPECT_EQ(constant("X", tsrm_ls), "string(1)"); });
}

// A directory named like a constant file cannot be loaded, which ends the
// scan there without a word: files before it count, files after it do not.
TEST_F(ConstantFileTest, SubDirectoryNamedIniStopsTheScanSilently) {
  TempDir dir;
  dir.write("a.ini", "A = 1\n");
  dir.make_dir("m.ini");
  dir.write("m.ini/inner.ini", "INNER = 1\n");
  dir.write("z.ini", "Z = 1\n");
  start({{"vorel.ini_path", dir.path()}});
  EXPECT_EQ(report_text(), "");
  request([&](void ***tsrm_ls) { EXPECT_EQ(startup_constants(tsrm_ls), names{"A"}); });
}

// A path of more than 259 characters is cut short, so its file cannot be
// found: like any file that cannot be loaded, it ends the scan silently.
TEST_F(ConstantFileTest, PathLongerThanTheBufferStopsTheScan) {
  TempDir dir;
  std::string long_name = std::string(259 - dir.path().size(), 'b') + ".ini";
  dir.write("a.ini", "A = 1\n");
  dir.write(long_name, "LONG = 1\n");
  dir.write("c.ini", "C = 1\n");
  ASSERT_GT(dir.file(long_name).size(), 259u);
  start({{"vorel.ini_path", dir.path()}});
  EXPECT_EQ(report_text(), "");
  request([&](void ***tsrm_ls) { EXPECT_EQ(startup_constants(tsrm_ls), names{"A"}); });
}

TEST_F(ConstantFileTest, DirectoryWithoutConstantFilesGivesNothing) {
  TempDir dir;
  dir.make_dir("empty");
  dir.write("plain.ini", "P = 1\n");
  const PathCase cases[] = {
      {dir.file("empty"), "empty directory"},
      {dir.file("missing"), "no such directory"},
      {dir.file("plain.ini"), "a file, not a directory: cannot be listed"},
  };
  for (const PathCase &c : cases) {
    start({{"vorel.ini_path", c.path}});
    EXPECT_EQ(report_text(), "") << c.why;
    request([&](void ***tsrm_ls) { EXPECT_EQ(startup_constants(tsrm_ls), names{}) << c.why; });
    host_.reset();
  }
}

/* ---- typed keys ---- */

struct TypedCase {
  const char *content;
  std::vector<std::pair<const char *, const char *>> expected;  // name -> constant()
  const char *reports;
  const char *why;
};

// The same file at startup (persistent) and as a per-request file set by a
// script (request constants): the key rules are the same in both.
TEST_F(ConstantFileTest, KeyPrefixChoosesTypeAndLastWordNamesIt) {
  const TypedCase cases[] = {
      {"int PORT = 80", {{"PORT", "int(80)"}}, "", "int prefix: integer"},
      {"PORT = 80", {{"PORT", "string(80)"}}, "", "no prefix: the value's text"},
      {"int A B = 5", {{"B", "int(5)"}, {"A", "undefined"}}, "", "only the last word names it"},
      {"float  G = 2", {{"G", "float(2)"}}, "", "a run of spaces before the name"},
      {"int  = 5",
       {{"int", "string(5)"}},
       "",
       "the parser trims the key to 'int', which is no prefix and holds no space"},
      {"integer X = 1",
       {{"X", "undefined"}, {"integer X", "undefined"}},
       "Warning: vorel cannot parse .ini at integer X\n",
       "not a prefix, and the key holds a space"},
      {"Int X = 1",
       {{"X", "undefined"}},
       "Warning: vorel cannot parse .ini at Int X\n",
       "prefixes match with letter case"},
      {"float F = 1.5", {{"F", "float(1.5)"}}, "", "float prefix"},
      {"bool ON = 1", {{"ON", "bool(true)"}}, "", "bool prefix, true"},
      {"bool OFF = off", {{"OFF", "bool(false)"}}, "", "the parser reads off as empty: false"},
      {"str S = 42", {{"S", "string(42)"}}, "", "str prefix keeps the text"},
      {"int N = 12abc", {{"N", "int(12)"}}, "", "integer from the leading digits"},
      {"str E =", {{"E", "string()"}}, "", "an empty value"},
      {"int K", {{"K", "undefined"}}, "", "a key without a value defines nothing"},
      {"[int S]\nint L[] = 1\nint M[k] = 2",
       {{"S", "undefined"}, {"L", "undefined"}, {"M", "undefined"}},
       "",
       "sections and array entries are not constants"},
      {"A = upper\na = lower",
       {{"A", "string(upper)"}, {"a", "string(lower)"}},
       "",
       "names keep their letter case: two constants"},
  };
  for (const TypedCase &c : cases) {
    TempDir dir;
    std::string file = dir.write("c.ini", c.content);

    start({{"vorel.ini_path", dir.path()}});
    EXPECT_EQ(report_text(), c.reports) << "startup: " << c.why;
    request([&](void ***tsrm_ls) {
      for (const auto &[name, expected] : c.expected) {
        EXPECT_EQ(constant(name, tsrm_ls), expected) << "startup: " << c.why;
        if (strcmp(expected, "undefined") != 0) {
          EXPECT_EQ(where(name, tsrm_ls), "persistent") << c.why;
        }
      }
    });
    host_.reset();

    start({{"vorel.ini_path", dir.file("none")}});
    request([&](void ***tsrm_ls) {
      EXPECT_EQ(ini_set(file, tsrm_ls), "") << c.why;
      for (const auto &[name, expected] : c.expected) {
        EXPECT_EQ(constant(name, tsrm_ls), expected) << "per request: " << c.why;
        if (strcmp(expected, "undefined") != 0) {
          EXPECT_EQ(where(name, tsrm_ls), "request") << c.why;
        }
      }
    });
    EXPECT_EQ(report_text(), c.reports) << "per request: " << c.why;
    host_.reset();
  }
}

struct LineCase {
  const char *content;
  int line;  // the notice's line for the second X
  const char *why;
};

// The notice names the line before the scanner's: the entry's own line once
// the scanner has read past its line end. On a last line without a line end
// the engine's scanner is still on the entry's line, so the notice names the
// line before it, in the engine as here.
TEST_F(ConstantFileTest, RedefinitionNoticeGivesTheEntrysOwnLine) {
  const LineCase cases[] = {
      {"X = 1\nX = 2\n", 2, "second line"},
      {"X = 1\n\n; note\nX = 2", 3, "last line without a line end: the line before"},
      {"X = 1\r\nY = 2\r\nX = 3\r\n", 3, "CRLF counts once per line"},
      {"; head\r\nX = 1\r\nX = 2", 2, "CRLF, last line without a line end: the line before"},
      {"X = 1\rX = 2\r", 2, "CR line ends"},
      {"X = 1 ; one\nX = 2 ; two\n", 2, "a comment after the value"},
      {"X = \"a\nb\"\nX = 2\n", 3, "a quoted value over two lines"},
  };
  for (const LineCase &c : cases) {
    TempDir dir;
    std::string file = dir.write("c.ini", c.content);
    start({{"vorel.ini_path", dir.path()}});
    EXPECT_EQ(report_text(), redefined("X", file, c.line)) << c.why;
    host_.reset();
  }
}

/* ---- the command-line rule ---- */

struct HostCase {
  const char *sapi;
  const char *enable_cli;
  bool loaded;
  const char *why;
};

TEST_F(ConstantFileTest, CommandLineHostLoadsOnlyWithEnableCli) {
  TempDir dir;
  dir.write("a.ini", "A = 1\n");
  const HostCase cases[] = {
      {"cli", "0", false, "command line, disabled"},
      {"cli", "1", true, "command line, enabled"},
      {"cli-server", "0", true, "only the exact name cli counts"},
      {"cli-server", "1", true, "another host, enabled"},
      {"apache2handler", "0", true, "a web server host ignores enable_cli"},
  };
  for (const HostCase &c : cases) {
    start({{"vorel.ini_path", dir.path()}, {"vorel.enable_cli", c.enable_cli}}, c.sapi);
    request([&](void ***tsrm_ls) {
      EXPECT_EQ(startup_constants(tsrm_ls), c.loaded ? names{"A"} : names{}) << c.why;
    });
    EXPECT_EQ(report_text(), "") << c.why;
    host_.reset();
  }
}

/* ---- the per-request file ---- */

// The configured path serves the first request startup on each thread only:
// request shutdown forgets it.
TEST_F(ConstantFileTest, ConfiguredPerRequestFileServesTheFirstRequestOnly) {
  TempDir dir;
  std::string file = dir.write("req.ini", "int REQ = 3\nTAG = r\n");
  start({{"vorel.ini_path", dir.file("none")}, {"vorel.per_request_ini", file}});
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(constant("REQ", tsrm_ls), "int(3)");
    EXPECT_EQ(constant("TAG", tsrm_ls), "string(r)");
    EXPECT_EQ(where("REQ", tsrm_ls), "request");
  });
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(constant("REQ", tsrm_ls), "undefined");
    EXPECT_EQ(request_constant_count(tsrm_ls), 0);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(ConstantFileTest, ConfiguredPerRequestFileServesTheFirstRequestOfEachThread) {
  TempDir dir;
  std::string file = dir.write("req.ini", "REQ = 1\n");
  start({{"vorel.per_request_ini", file}});
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, bool>> seen;  // per request, in each thread's order
  int failed = host_->request_on_threads(3, 3, [&](void ***tsrm_ls) {
    bool has = constant("REQ", tsrm_ls) == "string(1)";
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({std::this_thread::get_id(), has});
  });
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(seen.size(), 9u);
  for (size_t i = 0; i < seen.size(); i++) {
    bool first_on_thread = true;
    for (size_t j = 0; j < i; j++)
      if (seen[j].first == seen[i].first) first_on_thread = false;
    EXPECT_EQ(seen[i].second, first_on_thread) << "request " << i;
  }
}

TEST_F(ConstantFileTest, PerRequestFileIsLoadedOnTheCommandLineWithEnableCliOff) {
  TempDir dir;
  dir.write("a.ini", "BOOT = 1\n");
  std::string file = dir.write("req.ini.txt", "REQ = 1\n");
  start({{"vorel.ini_path", dir.path()},
         {"vorel.enable_cli", "0"},
         {"vorel.per_request_ini", file}},
        "cli");
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(constant("BOOT", tsrm_ls), "undefined");
    EXPECT_EQ(constant("REQ", tsrm_ls), "string(1)");
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(ConstantFileTest, UnreadablePerRequestFileWarnsAtRequestStartup) {
  TempDir dir;
  dir.make_dir("sub.ini");
  const PathCase cases[] = {
      {dir.file("missing.ini"), "no such file"},
      {dir.file("sub.ini"), "a directory"},
  };
  for (const PathCase &c : cases) {
    start({{"vorel.per_request_ini", c.path}});
    EXPECT_EQ(report_text(), "") << c.why << ": nothing is read at startup";
    bool completed = request([&](void ***tsrm_ls) {
      EXPECT_EQ(report_text(), cannot_read(c.path)) << c.why;
      EXPECT_EQ(request_constant_count(tsrm_ls), 0) << c.why;
    });
    EXPECT_TRUE(completed) << c.why;
    host_.reset();
  }
}

TEST_F(ConstantFileTest, PerRequestFileCannotRedefineAStartupConstant) {
  TempDir dir;
  dir.write("a.ini", "int PORT = 80\n");
  std::string file = dir.make_dir("req") + "/req.ini";
  dir.write("req/req.ini", "int PORT = 8080\nEXTRA = x\n");
  start({{"vorel.ini_path", dir.path()}, {"vorel.per_request_ini", file}});
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(constant("PORT", tsrm_ls), "int(80)");
    EXPECT_EQ(where("PORT", tsrm_ls), "persistent");
    EXPECT_EQ(constant("EXTRA", tsrm_ls), "string(x)");
  });
  EXPECT_EQ(report_text(), redefined("PORT", file, 1));
}

/* ---- run-time changes ---- */

TEST_F(ConstantFileTest, ScriptSettingTheFileLoadsItForThisRequest) {
  TempDir dir;
  std::string configured = dir.write("conf.ini", "FROM_CONFIG = 1\n");
  std::string file = dir.write("run.ini", "int LIVE = 7\nNAME = now\n");
  start({{"vorel.per_request_ini", configured}});
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(constant("FROM_CONFIG", tsrm_ls), "string(1)");
    EXPECT_EQ(constant("LIVE", tsrm_ls), "undefined");
    EXPECT_EQ(ini_set(file, tsrm_ls), configured) << "accepted: the old value";
    EXPECT_EQ(constant("LIVE", tsrm_ls), "int(7)");
    EXPECT_EQ(constant("NAME", tsrm_ls), "string(now)");
    EXPECT_EQ(where("LIVE", tsrm_ls), "request");
  });
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(constant("LIVE", tsrm_ls), "undefined");
    EXPECT_EQ(constant("FROM_CONFIG", tsrm_ls), "undefined");
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(ConstantFileTest, SettingTheSameFileTwiceReportsEveryEntryAndIsAccepted) {
  TempDir dir;
  std::string file = dir.write("run.ini", "A = 1\nint B = 2\n");
  start();
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(ini_set(file, tsrm_ls), "");
    EXPECT_EQ(report_text(), "");
    EXPECT_EQ(ini_set(file, tsrm_ls), file) << "accepted again";
    EXPECT_EQ(report_text(),
              redefined("A", file, 1, "ini_set") + redefined("B", file, 2, "ini_set"));
    EXPECT_EQ(constant("A", tsrm_ls), "string(1)");
    EXPECT_EQ(constant("B", tsrm_ls), "int(2)");
  });
}

// The change is accepted whatever the parse finds in a readable file. The
// parser's unbuffered error is a line on standard error, as the engine
// writes it, not a report.
TEST_F(ConstantFileTest, ScriptSettingAFileWithASyntaxErrorIsAccepted) {
  TempDir dir;
  std::string file = dir.write("bad.ini", "A = 1\nB = (\nC = 3\n");
  start();
  StderrCapture capture(dir.file("stderr.txt"));
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(ini_set(file, tsrm_ls), "");
    EXPECT_EQ(constant("A", tsrm_ls), "string(1)") << "entries before the error stay";
  });
  std::string text = capture.stop();
  EXPECT_EQ(report_text().find("syntax error"), std::string::npos);
  EXPECT_EQ(text, "PHP:  syntax error, unexpected END_OF_LINE in " + file + " on line 3\n");
}

TEST_F(ConstantFileTest, ScriptSettingAnUnreadableFileIsRefused) {
  TempDir dir;
  dir.make_dir("sub.ini");
  dir.write("sub.ini/A.ini", "A = 1\n");
  const PathCase cases[] = {
      {dir.file("missing.ini"), "no such file"},
      {dir.file("sub.ini"), "a directory"},
      {dir.make_fifo("fifo.ini"), "a FIFO without a writer: refused, not waited for"},
  };
  start();
  for (const PathCase &c : cases) {
    if (c.path.empty()) continue;  // the platform cannot make it
    request([&](void ***tsrm_ls) {
      EXPECT_EQ(ini_set(c.path, tsrm_ls), "false") << c.why;
      EXPECT_EQ(report_text(), cannot_read(c.path)) << c.why;
      EXPECT_EQ(request_constant_count(tsrm_ls), 0) << c.why;
      zval *now = script_ini_get("vorel.per_request_ini", tsrm_ls);
      EXPECT_EQ(describe(now), "string()") << c.why << ": the setting keeps its value";
      zval_ptr_dtor(&now);
    });
  }
}

TEST_F(ConstantFileTest, HandlerGivenNoTextAtRunTimeAcceptsAndLoadsNothing) {
  start();
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(run_handler(nullptr, ZEND_INI_STAGE_RUNTIME, tsrm_ls), 0);
    EXPECT_EQ(request_constant_count(tsrm_ls), 0);
  });
  EXPECT_EQ(report_text(), "");
}

// At startup and activation the handler only remembers the path; the next
// request startup on the thread loads it, and that request's end forgets it.
TEST_F(ConstantFileTest, HandlerAtStartupOrActivationRemembersForTheNextRequest) {
  TempDir dir;
  std::string file = dir.write("req.ini", "REQ = 1\n");
  start();
  for (int stage : {ZEND_INI_STAGE_STARTUP, ZEND_INI_STAGE_ACTIVATE}) {
    void ***host_thread = host_->context();
    EXPECT_EQ(run_handler(file.c_str(), stage, host_thread), 0) << stage;
    EXPECT_EQ(request_constant_count(host_thread), 0) << stage << ": nothing loaded yet";
    request([&](void ***tsrm_ls) { EXPECT_EQ(constant("REQ", tsrm_ls), "string(1)") << stage; });
    request([&](void ***tsrm_ls) { EXPECT_EQ(constant("REQ", tsrm_ls), "undefined") << stage; });
  }
  EXPECT_EQ(report_text(), "");
}

TEST_F(ConstantFileTest, HandlerRefusesEveryOtherStage) {
  TempDir dir;
  std::string file = dir.write("req.ini", "REQ = 1\n");
  start();
  for (int stage : {ZEND_INI_STAGE_SHUTDOWN, ZEND_INI_STAGE_DEACTIVATE, ZEND_INI_STAGE_HTACCESS}) {
    EXPECT_EQ(run_handler(file.c_str(), stage, host_->context()), -1) << stage;
    request([&](void ***tsrm_ls) {
      EXPECT_EQ(run_handler(file.c_str(), stage, tsrm_ls), -1) << stage;
      EXPECT_EQ(constant("REQ", tsrm_ls), "undefined") << stage << ": neither loaded nor kept";
    });
  }
  EXPECT_EQ(report_text(), "");
}

}  // namespace

namespace {

// Scripts reach the constants with constant() and defined().
TEST_F(ConstantFileTest, ScriptsReadConstantsWithConstantAndDefined) {
  TempDir dir;
  dir.write("app.ini", "int PORT = 80\nNAME = shop\n");
  start({{"vorel.ini_path", dir.path()}});
  request([&](void ***tsrm_ls) {
    EXPECT_TRUE(script_defined("PORT", tsrm_ls));
    EXPECT_FALSE(script_defined("port", tsrm_ls)) << "names are case-sensitive";
    zval *port = script_constant("PORT", tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(port), IS_LONG);
    EXPECT_EQ(Z_LVAL_P(port), 80);
    zval *missing = script_constant("NOPE", tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(missing), IS_NULL);
    zval_ptr_dtor(&port);
    zval_ptr_dtor(&missing);
  });
  EXPECT_EQ(report_text(), "Warning: constant(): Couldn't find constant NOPE\n");
}

}  // namespace
