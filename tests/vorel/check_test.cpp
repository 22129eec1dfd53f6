// The check command: every problem of the fixture folder with its place,
// the exit statuses, the memory estimate, agreement with what a real
// startup does, and the checker on bytes that are not data.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "engine_fixture.h"
#include "platform.h"
#include "program.h"
#include "temp_dir.h"

namespace {

const std::string fixture = std::string(VOREL_SOURCE_DIR) + "/tests/fixtures/check";
const std::string examples = std::string(VOREL_SOURCE_DIR) + "/examples";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Nested arrays one level deeper than the decoder allows.
std::string too_deep() {
  std::string text;
  for (int i = 0; i < 4097; i++) text += "a:1:{i:0;";
  text += "N;";
  return text + std::string(4097, '}');
}

// Arrays that share one another through r: and double the copy at each of
// 40 levels: a small file whose copy would never end.
std::string sharing_arrays() {
  const int levels = 40;
  std::string text = "a:" + std::to_string(levels) + ":{i:0;a:0:{}";
  for (int k = 1; k < levels; k++) {
    std::string previous = std::to_string(k == 1 ? 2 : 3 * (k - 1));
    text += "i:" + std::to_string(k) + ";a:2:{i:0;r:" + previous + ";i:1;r:" + previous + ";}";
  }
  return text + "}";
}

// The scanner joins a folder and a name with the platform's separator; the
// expectations are written with '/'.
std::string without_backslash_paths(const std::string &text) {
#ifdef _WIN32
  std::string out = text;
  for (size_t at = out.find('\\'); at != std::string::npos; at = out.find('\\', at + 1))
    if (at + 1 < out.size() && out[at + 1] != 'x') out[at] = '/';
  return out;
#else
  return text;
#endif
}

ProgramRun check(const std::vector<std::string> &arguments) {
  return run_program(host_program_path(), arguments);
}

TEST(CheckTest, ListsEveryProblemOfTheFixtureWithItsPlaceInStartupOrder) {
  // Two cases that are not checked in: a file of 2 GiB (sparse) and one
  // nested too deep.
  TempDir generated;
  generated.write("k_deep.data", too_deep());
  std::string big = generated.file("j_big.data");
  { std::ofstream(big, std::ios::binary).put('\0'); }
  std::filesystem::resize_file(big, 2147483648ULL);

  ProgramRun run = check({"check", fixture + "/constants", fixture + "/data", fixture + "/more",
                          generated.path()});
  // Each line: where it is and what, then a part of the message that names
  // the cause; "<" stands for the fixture folder, "@" for the generated one.
  struct Line {
    const char *place;
    const char *cause;
  } expected[] = {
      {"<constants/a_syntax.ini:3: error: ", "syntax error, unexpected '='"},
      {"<constants/b_values.ini:2: error: ", "cannot parse .ini at integer COUNT: \"integer\" is no type prefix"},
      {"<constants/b_values.ini:3: warning: ", "bool FLAG = \"false\" is true"},
      {"<constants/b_values.ini:4: warning: ", "int NUMBER = abc gives 0"},
      {"<constants/b_values.ini:5: warning: ",
       by_long_width("int HUGE = 99999999999999999999 is clamped to the 32-bit range: 2147483647",
                     "int HUGE = 99999999999999999999 is clamped to the 64-bit range: "
                     "9223372036854775807")},
      {"<constants/b_values.ini:6: warning: ", "str ANSWER = yes is \"1\""},
      {"<constants/b_values.ini:7: warning: ", "float RATIO = 1.5x gives 1.5"},
      {"<constants/b_values.ini:10: warning: ",
       "str MSG = connect to HOST now is \"connect to db1 now\": a bare word that names a "
       "constant is replaced by its value"},
      {"<constants/b_values.ini:11: warning: ",
       "is \"\": ${VOREL_CHECK_NEVER_SET} is not set in this environment"},
      {"<constants/b_values.ini:12: warning: ",
       "the prefix \"int\" is followed by a tab, not a space: startup defines a string constant "
       "of the name after it, not the typed one"},
      {"<constants/b_values.ini:13: warning: ", "bool OFF = \"0.0\" is true"},
      {"<constants/d_redefined.ini:2: warning: ", "PORT is already defined at <constants/b_values.ini:8, which wins"},
      {"<constants/e_folder.ini: error: ", "a folder, not a file: startup stops the scan of constant files here, without a message; not loaded after it: f_late.ini"},
      {"<data/a_truncated.data: byte 16: error: ", "truncated"},
      {"<data/b_length.data: byte 2: error: ", "a length or element count runs past the end"},
      {"<data/c_unexpected.data: byte 12: error: ", "unexpected character \"x\""},
      {"<data/e_object.data: byte 13: error: ", "an object of class 'Foo': startup refuses objects"},
      {"<data/f_reference.data: byte 9: warning: ", "stores the string \"**RECURSION**\" in its place"},
      {"<data/g_wide.data: byte 17: warning: ",
       by_long_width("the integer 1.0E+20 does not fit in 32 bits",
                     "the integer 1.0E+20 does not fit in 64 bits")},
      {"<data/g_wide_key.data: byte 5: warning: ",
       by_long_width("an integer key beyond 32 bits: the decoder wraps it to 1",
                     "an integer key beyond 64 bits: the decoder wraps it to 1")},
      {"<data/g_wide_key.data: byte 38: warning: ",
       "a wrapped integer key: the key 1 is also the key of the element at byte 5, which this one "
       "replaces"},
      {"<data/h_trailing.data: byte 4: warning: ", "7 bytes after the value"},
      {"<data/i_empty.data: byte 0: error: ", "empty file"},
      {"<more/j_same.data: byte 0: error: ", "the item name \"j_same\" is taken by <data/j_same.data"},
      {"@j_big.data: byte 0: error: ", "2147483648 bytes (2.0 GiB), 2 GiB or more"},
      {"@k_deep.data: byte 36868: error: ", "arrays nested deeper than the decoder allows"},
  };
  std::vector<std::string> lines = lines_of(without_backslash_paths(run.output));
  ASSERT_EQ(lines.size(), std::size(expected) + 2) << run.output;
  for (size_t i = 0; i < std::size(expected); i++) {
    std::string line = replace_all(replace_all(lines[i], fixture + "/", "<"),
                                   without_backslash_paths(generated.path()) + "/", "@");
    std::string place = expected[i].place;
    EXPECT_EQ(line.substr(0, place.size()), place) << "line " << i << ": " << line;
    EXPECT_NE(line.find(expected[i].cause), std::string::npos)
        << "line " << i << ": " << line;
  }
  // The first failure of the data scan names every file after it.
  EXPECT_NE(lines[13].find("not loaded after it: b_length.data, c_unexpected.data, e_object.data, "
                           "f_reference.data, g_wide.data, g_wide_key.data, h_trailing.data, "
                           "i_empty.data, "
                           "j_same.data"),
            std::string::npos)
      << lines[13];
  // The entry on the line of the syntax error is loaded before the error,
  // and a leading byte-order mark is skipped, as in the engine.
  EXPECT_EQ(lines.back(),
            "6 constant files (15 constants), 13 data files (5 items): 11 errors, 15 warnings");
  EXPECT_EQ(run.status, 1);
  // The engine's own reports on these files (the parser's syntax warning,
  // say) are the lines above, not reports on standard error; and no
  // progress is shown where standard error is not a terminal.
  EXPECT_EQ(run.errors, "");
}

TEST(CheckTest, WarnsOfNamesThatTheScanPassesByOrWindowsRefuses) {
#ifdef _WIN32
  // Such files cannot be made there (CON is the console, the two cases are
  // one file): that is what the warnings are about.
  GTEST_SKIP() << "Windows cannot hold these names";
#endif
  TempDir dir;
  struct Case {
    const char *name;
    const char *message;  // the part after "NAME: warning: ", empty for none
  } cases[] = {
      {"x.DATA", "not loaded: the scanner takes only names ending in \".data\""},
      {"a.INI", "not loaded: the scanner takes only names ending in \".ini\""},
      {"Config.data", ""},
      {"config.data", "its name differs from Config.data only by case: on Windows the two are one file"},
      {"Zone.data", ""},
      {"zone.data", "its name differs from Zone.data only by case: on Windows the two are one file"},
      {"CON.data", "the name \"CON\" is a device on Windows"},
      {"aux.ini", "the name \"aux\" is a device on Windows"},
      {"NUL.x.data", "the name \"NUL\" is a device on Windows"},
      {"COM1.data", "the name \"COM1\" is a device on Windows"},
      {"COM10.data", ""},
      {"console.data", ""},
      {"a:b.data", "Windows refuses the character \":\" in a file name"},
      {"d.data.", "not loaded: the scanner takes only names ending in \".data\", in these very "
                  "letters; Windows drops the trailing spaces and dots of a name, so there it is "
                  "d.data, which is loaded"},
      {"e.ini ", "not loaded: the scanner takes only names ending in \".ini\", in these very "
                 "letters; Windows drops the trailing spaces and dots of a name, so there it is "
                 "e.ini, which is loaded"},
      {"f.DATA.", "not loaded: the scanner takes only names ending in \".data\", in these very "
                  "letters; Windows drops the trailing spaces and dots of a name, so there it is "
                  "f.DATA\n"},
  };
  for (const Case &c : cases) dir.write(c.name, std::string(c.name).find(".data") != std::string::npos ||
                                                        std::string(c.name).find(".DATA") != std::string::npos
                                                    ? "i:1;"
                                                    : "str A_" + std::to_string(c.name[0]) + " = 1\n");
  ProgramRun run = check({"check", dir.path()});
  std::string output = without_backslash_paths(run.output);
  for (const Case &c : cases) {
    std::string head = without_backslash_paths(dir.path()) + "/" + c.name + ": warning: ";
    size_t at = output.find(head);
    if (*c.message == '\0') {
      EXPECT_EQ(at, std::string::npos) << c.name << "\n" << run.output;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << run.output;
    EXPECT_EQ(output.substr(at + head.size(), strlen(c.message)), c.message) << c.name;
  }
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(CheckTest, SettingsThatLoadLessThanMeantAreErrors) {
  TempDir dir;
  std::string file = dir.write("file.txt", "x");
  std::string config = dir.write("bad.ini", "vorel.ini_path = \"open\nvorel.data_path = x\n");
  struct Case {
    std::vector<std::string> options;
    std::string problem;
  } cases[] = {
      {{"-d", "vorel.dat_path=data"}, "vorel.dat_path is not a setting of the module; did you mean vorel.data_path?"},
      {{"-d", "vorel.ini_path=" + dir.file("gone")}, "vorel.ini_path names '" + dir.file("gone") + "', which does not exist"},
      {{"-d", "vorel.data_path=" + file}, "vorel.data_path names '" + file + "', which is not a folder"},
      {{"-d", "vorel.memory_limit=-5"}, "the engine refused vorel.memory_limit=-5 and keeps 256M"},
#if LONG_IS_32_BITS
      // Beyond the target's integer.
      {{"-d", "vorel.memory_limit=4G"}, "the engine refused vorel.memory_limit=4G and keeps 256M"},
#endif
      {{"-c", config}, "-c " + config + ": syntax error, unexpected end of file"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--json", "check"});
    ProgramRun run = check(arguments);
    EXPECT_EQ(run.status, 1) << c.problem << "\n" << run.output;
    nlohmann::json document = nlohmann::json::parse(run.output);
    ASSERT_FALSE(document["problems"].empty()) << c.problem;
    const nlohmann::json &first = document["problems"][0];
    EXPECT_EQ(first["severity"], "error");
    EXPECT_EQ(first["code"], "setting");
    EXPECT_EQ(first["message"].get<std::string>().substr(0, c.problem.size()), c.problem);
    // Startup itself warns of it too.
    EXPECT_NE(run.errors.find("vorel: warning: " + c.problem), std::string::npos) << run.errors;
  }
}

TEST(CheckTest, AnOpenQuoteIsToldWhereItOpens) {
  // The parser meets the end of the file; what is lost starts at the quote.
  TempDir dir;
  std::string path = dir.write("q.ini", "str A = 1\n; a \" in a comment\nstr B = \"open\nstr C = 3\n");
  ProgramRun run = check({"check", path});
  std::string first = lines_of(run.output).at(0);
  std::string head = path + ":3: error: syntax error, unexpected end of file";
  EXPECT_EQ(first.substr(0, head.size()), head)
      << run.output;
  EXPECT_NE(first.find(": the quote opened on this line is never closed: startup warns and loads "
                       "nothing from this line on"),
            std::string::npos)
      << first;
  EXPECT_EQ(run.status, 1);
}

TEST(CheckTest, ExitStatusCountsErrorsAndUnderStrictWarningsToo) {
  const std::string warning_only = fixture + "/data/f_reference.data";
  TempDir empty;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char *why;
  } cases[] = {
      {{"check", examples + "/constants", examples + "/data"}, 0, "the examples are clean"},
      {{"check", "--strict", examples + "/constants", examples + "/data"}, 0, "also strictly"},
      {{"-d", "vorel.ini_path=" + examples + "/constants", "-d", "vorel.data_path=" + examples + "/data",
        "check"},
       0, "no PATH: the settings' folders"},
      {{"check", warning_only}, 0, "warnings alone"},
      {{"check", "--strict", warning_only}, 1, "warnings under --strict"},
      {{"check", fixture + "/data/i_empty.data"}, 1, "an error"},
      {{"check", fixture + "/no-such-folder"}, 1, "a PATH that is not there"},
      {{"check", examples}, 0, "the examples folder itself"},
      {{"check", empty.path()}, 0, "a folder without constant or data files is a warning"},
      {{"check", "--strict", empty.path()}, 1, "which counts under --strict"},
      {{"check", "--strict", "--", "--strict"}, 1, "after --, a PATH named --strict"},
  };
  for (const Case &c : cases) {
    ProgramRun run = check(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.why << "\n" << run.output << run.errors;
  }
}

TEST(CheckTest, JsonHoldsWhatTheTextSays) {
  std::vector<std::string> paths = {fixture + "/constants", fixture + "/data", fixture + "/more"};
  std::vector<std::string> text_args = {"check"}, json_args = {"check", "--json"};
  text_args.insert(text_args.end(), paths.begin(), paths.end());
  json_args.insert(json_args.end(), paths.begin(), paths.end());
  ProgramRun text = check(text_args);
  ProgramRun json = check(json_args);
  EXPECT_EQ(json.status, text.status);
  nlohmann::json document = nlohmann::json::parse(json.output);
  std::vector<std::string> lines = lines_of(text.output);
  const nlohmann::json &problems = document["problems"];
  ASSERT_EQ(problems.size() + 2, lines.size());
  for (size_t i = 0; i < problems.size(); i++) {
    const nlohmann::json &p = problems[i];
    std::string where = p["file"].get<std::string>();
    if (p.contains("byte"))
      where += ": byte " + std::to_string(p["byte"].get<size_t>());
    else if (!p["line"].is_null())
      where += ":" + std::to_string(p["line"].get<size_t>());
    EXPECT_EQ(where + ": " + p["severity"].get<std::string>() + ": " + p["message"].get<std::string>(),
              lines[i]);
    EXPECT_FALSE(p["code"].get<std::string>().empty());
  }
  EXPECT_EQ(document["errors"], 9);
  EXPECT_EQ(document["warnings"], 15);
  EXPECT_EQ(document["items"], 5);
  EXPECT_EQ(document["memory"]["allowed"], 268435456);
}

TEST(CheckTest, WithoutAPathChecksTheSettingsFoldersAndThePerRequestFile) {
  TempDir dir;
  std::string request = dir.write("request.ini", "str APP_NAME = other\nint REQUEST_ONLY = 1\n");
  ProgramRun run = check({"-d", "vorel.ini_path=" + examples + "/constants", "-d",
                          "vorel.per_request_ini=" + request, "-d",
                          "vorel.data_path=" + dir.path() + "/none", "check"});
  std::vector<std::string> lines = lines_of(run.output);
  ASSERT_EQ(lines.size(), 4u) << run.output;
  EXPECT_EQ(lines[0], "(settings): error: vorel.data_path names '" + dir.path() +
                          "/none', which does not exist: startup loads nothing from it");
  EXPECT_EQ(lines[1], request + ":1: warning: constant APP_NAME is already defined at " + examples +
                          "/constants" PHP_DIR_SEPARATOR_TEXT "app.ini:2, which wins; each request ignores this definition "
                          "with the notice \"Constant 'APP_NAME' redefined\"");
  EXPECT_EQ(lines[3], "3 constant files (10 constants), 0 data files (0 items): 1 error, 1 warning");
  EXPECT_EQ(run.status, 1);

  ProgramRun missing = check({"-d", "vorel.ini_path=" + examples + "/constants", "-d",
                              "vorel.per_request_ini=" + dir.file("gone.ini"), "check"});
  EXPECT_NE(missing.output.find("gone.ini: error: cannot be examined"), std::string::npos)
      << missing.output;
  EXPECT_NE(missing.output.find("each request warns"), std::string::npos);
  EXPECT_EQ(missing.status, 1);

  // A file larger than the engine's limit is a problem listed, not the
  // check's own fatal end (exit 255).
  std::string big = dir.write("big.ini", "str BIG = \"" + std::string(2000000, '0') + "\"\n");
  ProgramRun large = check({"-d", "memory_limit=1M", "-d", "vorel.per_request_ini=" + big, "-d",
                            "vorel.ini_path=" + dir.path() + "/none", "check"});
  EXPECT_EQ(large.status, 1) << large.output << large.errors;
  EXPECT_NE(large.output.find(big + ":1: error: Allowed memory size of 1048576 bytes exhausted"),
            std::string::npos)
      << large.output;
  EXPECT_NE(large.output.find("the request ends there"), std::string::npos);
}

TEST(CheckTest, SaysWhenTheMemoryLimitOfTheLoadingIsNotEnough) {
  // With the module's own limit at 0 the engine's counts.
  ProgramRun tight = check({"-d", "memory_limit=16K", "-d", "vorel.memory_limit=0", "check",
                            examples + "/data"});
  EXPECT_EQ(tight.status, 1);
  EXPECT_NE(tight.output.find("config.data: byte 0: error: loading it takes "), std::string::npos)
      << tight.output;
  EXPECT_NE(tight.output.find("more than the 16384 bytes (16.0 KiB) that startup allows"),
            std::string::npos);
  EXPECT_NE(tight.output.find("which is NOT enough"), std::string::npos);

  ProgramRun unlimited = check({"-d", "memory_limit=-1", "check", examples + "/data"});
  EXPECT_EQ(unlimited.status, 0) << unlimited.output;
  EXPECT_NE(unlimited.output.find("memory: the loading has no limit"), std::string::npos)
      << unlimited.output;
}

TEST(CheckTest, ATextThatMayTakeMoreThanTheLimitIsRefusedBeforeDecoding) {
  // The count asks for a table larger than the limit, which the engine's
  // decoder allocates at the first element: startup holds the text against
  // the limit before it decodes, and the check says so.
  TempDir dir;
  dir.write("a.data", "a:2000000:{i:0;i:0;}");
  const std::vector<std::string> limits = {"-d", "memory_limit=8M", "-d", "vorel.memory_limit=8M"};
  std::vector<std::string> arguments = limits;
  arguments.insert(arguments.end(), {"check", dir.path()});
  ProgramRun checked = check(arguments);
  EXPECT_NE(checked.output.find("a.data: byte 0: error: its text lets the decoder allocate up to "),
            std::string::npos)
      << checked.output;
  arguments = limits;
  arguments.insert(arguments.end(), {"-d", "vorel.data_path=" + dir.path(), "items"});
  ProgramRun started = run_program(host_program_path(), arguments);
  EXPECT_NE(started.errors.find("Allowed memory size of 8388608 bytes exhausted"), std::string::npos)
      << started.errors;
}

TEST(CheckTest, MemoryVerdictAgreesWithARealStartup) {
  // The largest example load needs the figure the check prints; a limit
  // just below it fails a real startup, one at it does not.
  ProgramRun run = check({"-d", "memory_limit=-1", "check", examples + "/data"});
  size_t at = run.output.find(", takes ");
  ASSERT_NE(at, std::string::npos) << run.output;
  long need = std::stol(run.output.substr(at + 8));
  for (long limit : {need - 1, need}) {
    std::vector<std::string> settings = {"-d", "memory_limit=" + std::to_string(limit), "-d",
                                         "vorel.memory_limit=0", "-d",
                                         "vorel.data_path=" + examples + "/data"};
    std::vector<std::string> fetch = settings;
    fetch.insert(fetch.end(), {"fetch", "motd"});
    std::vector<std::string> checked = settings;
    checked.insert(checked.end(), {"check"});
    bool startup_fails = run_program(host_program_path(), fetch).status != 0;
    bool check_fails = check(checked).status != 0;
    EXPECT_EQ(startup_fails, limit < need) << "limit " << limit;
    EXPECT_EQ(check_fails, startup_fails) << "limit " << limit;
  }
}

TEST(CheckTest, StopVerdictAgreesWithARealStartup) {
  // Each content as the first data file of a folder, before a good one:
  // the check names the good one as not loaded exactly when a real
  // startup does not store it.
  struct Case {
    std::string content;
    const char *why;
  } cases[] = {
      {read_file(fixture + "/data/a_truncated.data"), "truncated"},
      {read_file(fixture + "/data/b_length.data"), "length past the end"},
      {read_file(fixture + "/data/c_unexpected.data"), "unexpected character"},
      {read_file(fixture + "/data/e_object.data"), "object"},
      {"a:1:{i:0;o:1:\"s:1:\"a\";i:1;}}", "object in the decoder's older form"},
      {read_file(fixture + "/data/f_reference.data"), "reference"},
      {read_file(fixture + "/data/g_wide.data"), "wide integer"},
      {read_file(fixture + "/data/g_wide_key.data"), "wide integer key"},
      {read_file(fixture + "/data/h_trailing.data"), "trailing bytes"},
      {"", "empty"},
      {too_deep(), "too deep"},
      {"a:1:{i:0;r:1;}", "an array sharing itself"},
      {"R:1;", "a reference to itself"},
      {sharing_arrays(), "a copy beyond the memory limit"},
  };
  // Small limits, so that a copy that does not fit stops soon.
  const std::vector<std::string> limits = {"-d", "memory_limit=8M", "-d", "vorel.memory_limit=8M"};
  for (const Case &c : cases) {
    TempDir dir;
    dir.write("a.data", c.content);
    dir.write("b.data", "i:1;");
    std::vector<std::string> arguments = limits;
    arguments.insert(arguments.end(), {"check", dir.path()});
    ProgramRun checked = check(arguments);
    bool check_stops = checked.output.find("not loaded after it: b.data") != std::string::npos;
    arguments = limits;
    arguments.insert(arguments.end(), {"-d", "vorel.data_path=" + dir.path(), "fetch", "b"});
    ProgramRun started = run_program(host_program_path(), arguments);
    EXPECT_EQ(check_stops, started.status != 0) << c.why << "\n" << checked.output << started.errors;
  }
  // A data file without read permission: as root startup reads it anyway,
  // otherwise it warns and skips it; the check says the same either way.
  {
    TempDir dir;
    std::string locked = dir.write("a.data", "i:1;");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    ProgramRun checked = check({"check", dir.path()});
    ProgramRun fetched = run_program(host_program_path(),
                                     {"-d", "vorel.data_path=" + dir.path(), "fetch", "a"});
    EXPECT_EQ(checked.output.find(": error: ") != std::string::npos, fetched.status != 0)
        << checked.output << fetched.errors;
  }
  // A folder named like a constant file stops the constant scan.
  TempDir dir;
  dir.make_dir("a.ini");
  dir.write("b.ini", "str LATE = 1\n");
  ProgramRun checked = check({"check", dir.path()});
  EXPECT_NE(checked.output.find("not loaded after it: b.ini"), std::string::npos) << checked.output;
  ProgramRun info = run_program(host_program_path(), {"-d", "vorel.ini_path=" + dir.path(), "info"});
  EXPECT_EQ(info.output.find("LATE"), std::string::npos) << info.output;
}

// ---- the checker itself, on bytes ----

class CheckerTest : public EngineTest {};

TEST_F(CheckerTest, ChangedBytesNeverCrashOrLeak) {
  // Every byte of a file with every kind of record, changed to each of a
  // few bytes that matter to the format: the checker copes with each, and
  // gives back all request memory. Reference-free, as a value that holds
  // itself through a reference is a cycle that only the request's end frees.
  const std::string text =
      "a:4:{i:0;a:2:{s:1:\"k\";d:-1.5E-7;i:1;b:1;}s:3:\"big\";i:99999999999;"
      "i:2;O:3:\"Foo\":1:{s:1:\"p\";i:-4;}i:3;C:3:\"Bar\":2:{ab}}";
  const char replacements[] = {'\0', '0', '9', ':', ';', '{', '}', '"', 'a', 'O', 'C', 'N'};
  CheckLimits limits = {1 << 30, -1};
  size_t cases = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    for (char c : replacements) {
      std::string changed = text.substr(0, i) + (i < text.size() ? std::string(1, c) : "") +
                            (i + 1 < text.size() ? text.substr(i + 1) : "");
      Checker checker(0, limits);
      size_t before = zend_memory_usage(0, tsrm_ls);
      checker.check_data_bytes("dir/item.data", reinterpret_cast<const unsigned char *>(changed.data()),
                               changed.size(), tsrm_ls);
      EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "byte " << i << " as '" << c << "'";
      cases++;
    }
  }
  EXPECT_GT(cases, text.size());
  reports();
}

TEST_F(CheckerTest, OneFileAloneGivesItsProblemsAndItsVerdict) {
  CheckLimits limits = {1 << 30, -1};
  struct Case {
    std::string content;
    bool go_on;
    std::vector<std::string> codes;
  } cases[] = {
      {"a:1:{s:1:\"a\";i:1;}", true, {}},
      {"a:1:{s:1:\"a\";i:1;}xy", true, {"trailing-bytes"}},
      {"a:1:{i:0;O:8:\"stdClass\":0:{}}", false, {"object"}},
      // Startup ends at the first object record, unread.
      {"a:2:{i:0;O:1:\"A\":0:{}i:1;O:1:\"B\":0:{}}", false, {"object"}},
      {"N;trailing C:3:\"Bar\":0:{}", false, {"object"}},
      {"a:2:{i:0;a:0:{}i:1;R:2;}", true, {"reference"}},
      // A shared scalar is stored as copies; a reference left with one
      // holder is a plain value.
      {"a:2:{i:0;i:5;i:1;R:2;}", true, {"reference"}},
      {"a:2:{i:0;i:5;i:0;R:2;}", true, {"duplicate-key"}},
#if LONG_IS_32_BITS
      {"i:-2147483649;", true, {"wide-integer"}},
      {"i:-2147483648;", true, {}},
#else
      {"i:-2147483649;", true, {}},
      {"i:-9223372036854775809;", true, {"wide-integer"}},
      {"i:-9223372036854775808;", true, {}},
#endif
      {"x", false, {"decode-failed"}},
      // Elements that a later one of the same key replaces.
      {"a:2:{i:0;s:5:\"first\";i:0;s:6:\"second\";}", true, {"duplicate-key"}},
      {"a:2:{s:1:\"7\";i:1;i:7;i:2;}", true, {"duplicate-key"}},
      {"a:1:{i:0;a:2:{s:1:\"x\";N;s:1:\"x\";N;}}", true, {"duplicate-key"}},
      {"a:3:{s:2:\"07\";N;i:7;N;s:2:\"-0\";N;}", true, {}},
#if !LONG_IS_32_BITS
      {"a:2:{i:1;N;i:18446744073709551617;N;}", true, {"duplicate-key", "wide-key"}},
      {"a:1:{i:18446744073709551617;N;}", true, {"wide-key"}},
      // An array whose other holder a wrapped key replaced is stored as it
      // is, whichever record comes first: no "**RECURSION**".
      {"a:3:{i:0;a:0:{}i:1;a:1:{i:0;R:2;}i:18446744073709551617;N;}", true,
       {"duplicate-key", "wide-key"}},
      {"a:3:{i:1;a:1:{i:0;a:0:{}}i:0;R:3;i:18446744073709551617;N;}", true,
       {"duplicate-key", "wide-key"}},
#endif
      // Cycles through references and sharing: released whole.
      {"a:1:{i:0;R:1;}", true, {"reference"}},
      {"a:2:{i:0;a:1:{i:0;r:1;}i:1;i:2;}", true, {"reference"}},
  };
  for (const Case &c : cases) {
    Checker checker(0, limits);
    size_t before = zend_memory_usage(0, tsrm_ls);
    bool go_on = checker.check_data_bytes(
        "dir/item.data", reinterpret_cast<const unsigned char *>(c.content.data()), c.content.size(),
        tsrm_ls);
    EXPECT_EQ(go_on, c.go_on) << c.content;
    std::vector<std::string> codes;
    for (const CheckProblem &p : checker.problems()) codes.push_back(p.code);
    EXPECT_EQ(codes, c.codes) << c.content;
    EXPECT_EQ(checker.totals().items, c.go_on ? 1u : 0u) << c.content;
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << c.content << ": request memory kept";
  }
  reports();
}

}  // namespace
