// The host program's own commands, run as an operator runs them: the output,
// the reports on standard error and the exit status of each, JSON that
// parses, and data files that pack and unpack give back unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module_fixture.h"
#include "program.h"
#include "temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;

// Reads in binary mode, so that zero bytes and line ends reach the comparisons unchanged. A file
// that cannot be opened gives an empty text, not an error.
std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tests that use this folder count on its data folder holding exactly config, features, motd
// and routes; adding an example item means extending their name lists and the count of 4.
const std::string EXAMPLES = std::string(VOREL_SOURCE_DIR) + "/examples";

// The tests reach the program only through this call, so they see just its exit status, standard
// output and standard error.
ProgramRun vorel(const std::vector<std::string> &arguments) {
  return run_program(host_program_path(), arguments);
}

// A constants folder, a data folder, a per-request file and a -c file.
class HostProgramTest : public ::testing::Test {
 protected:
  // The two folders hold what the module loads at startup. The per-request file and the -c file
  // lie outside them, so REQ does not turn up among the startup constants, and a test has to name
  // either file to bring it in.
  void SetUp() override {
    constants = dir.make_dir("constants");
    dir.write("constants/a.ini",
              "int PORT = 80\nstr NAME = hello\nfloat RATE = 1.5\nbool ON = yes\n");
    data = dir.make_dir("data");
    // The key "-h" is chosen to look like an option, so that fetch and keys can be shown to treat
    // it as data.
    dir.write("data/item.data", "a:2:{s:1:\"k\";i:5;s:2:\"-h\";s:1:\"h\";}");
    dir.write("data/nothing.data", "N;");
    dir.write("data/motd.data", "s:5:\"hello\";");
    per_request = dir.write("request.ini", "int REQ = 7\n");
    // The data_path given here names a folder that is never made and differs from the one the
    // tests pass with -d, so the settings output shows which of the two took effect.
    config = dir.write("config.ini", "vorel.data_path = " + dir.file("elsewhere") +
                                         "\nvorel.memory_limit = 64M\n");
  }

  // The options that point the module at the folders, then the arguments.
  std::vector<std::string> with_folders(const std::vector<std::string> &arguments) const {
    // The folder options go first because a case's own list may hold further options, then the
    // command, then its arguments; nothing may be put after a command's arguments.
    std::vector<std::string> all = {"-d", "vorel.ini_path=" + constants, "-d",
                                    "vorel.data_path=" + data};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }

  TempDir dir;
  std::string constants, data, per_request, config;
};

// Runs a table of command lines against the same folders. A miss exits with 1 and fetch still
// prints NULL, so the status is what separates a stored NULL (0) from a name or key that is not
// there (1).
TEST_F(HostProgramTest, CommandsPrintTheirResultAndExitWithTheirStatus) {
  // The complete output of settings, in order. The folders are those passed by with_folders; the
  // other three lines show the values that hold when no option sets them, so a changed default
  // must be changed here too.
  const std::string settings = "vorel.ini_path => " + constants + "\nvorel.data_path => " + data +
                               "\nvorel.memory_limit => 256M\nvorel.enable_cli => On\n"
                               "vorel.per_request_ini => no value\n";
  struct Case {
    std::vector<std::string> arguments;  // after the folder options
    int status;
    std::string output;  // exact
    // A case can look for one part only, which is why fetch of item and missing is listed twice:
    // once for the notice about the undefined index and once for the program's own message.
    std::string errors;  // a part of standard error ("" for none at all)
    const char *why;
  } cases[] = {
      {{"settings"}, 0, settings, "", "every setting in registration order"},
      {{"constants"},
       0,
       "PORT => int(80)\nNAME => string(5) \"hello\"\nRATE => float(1.5)\nON => bool(true)\n",
       "",
       "startup constants in the order defined; no per-request part without the setting"},
      {{"-d", "vorel.per_request_ini=" + per_request, "constants"},
       0,
       "PORT => int(80)\nNAME => string(5) \"hello\"\nRATE => float(1.5)\nON => bool(true)\n"
       "per-request:\nREQ => int(7)\n",
       "",
       "the per-request file's constants after the line"},
      {{"fetch", "item", "k"}, 0, "int(5)\n", "", "a key of a stored item"},
      {{"fetch", "item", "-h"}, 0, "string(1) \"h\"\n", "", "a KEY that looks like an option"},
      {{"fetch", "nothing"}, 0, "NULL\n", "", "a stored NULL is stored"},
      {{"fetch", "absent"}, 1, "NULL\n", "vorel: 'absent' is not stored\n", "a name that is not stored"},
      {{"fetch", "item", "missing"}, 1, "NULL\n", "Undefined index: missing", "a key not there"},
      {{"fetch", "item", "missing"}, 1, "NULL\n", "vorel: 'item[missing]' is not there\n",
       "and the miss said as such"},
      {{"fetch", "item", "k", "deeper"}, 1, "NULL\n",
       "vorel: 'item[k][deeper]' is not there: 'item[k]' is an integer\n", "a key of an integer"},
      {{"fetch", "motd", "0"}, 1, "NULL\n", "vorel: 'motd[0]' is not there: 'motd' is a string\n",
       "a key of a string: its characters are no elements"},
      {{"fetch", "nothing", "k"}, 1, "NULL\n", "'nothing[k]' is not there: 'nothing' is NULL",
       "a key of a stored NULL"},
      {{"fetch", "item", "--", "--help"}, 1, "NULL\n", "'item[--help]' is not there",
       "after -- a KEY may be --help"},
      {{"keys", "motd", "0"}, 1, "", "'motd[0]' is not there: 'motd' is a string", "keys walks the same"},
      {{"keys", "item"}, 0, "string(1) \"k\"\nstring(2) \"-h\"\n", "", "every key"},
      {{"keys", "motd"}, 1, "", "'motd' is a string: it has no keys", "keys of a string"},
      {{"keys", "absent"}, 1, "", "'absent' is not stored", "keys of nothing"},
      {{"-d", "vorel.dat_path=x", "settings"}, 0, settings, "did you mean vorel.data_path?",
       "a misspelt setting is named with the nearest one"},
  };
  for (const Case &c : cases) {
    ProgramRun run = vorel(with_folders(c.arguments));
    EXPECT_EQ(run.status, c.status) << c.why << "\n" << run.errors;
    EXPECT_EQ(run.output, c.output) << c.why;
    // An empty errors field is a strict demand for silence on standard error, not "do not care"; a
    // filled one only has to occur somewhere in the text.
    if (c.errors.empty())
      EXPECT_EQ(run.errors, "") << c.why;
    else
      EXPECT_NE(run.errors.find(c.errors), std::string::npos) << c.why << "\n" << run.errors;
  }
}

TEST_F(HostProgramTest, InfoShowsTheSectionWithTheStartupConstants) {
  ProgramRun run = vorel(with_folders({"info"}));
  EXPECT_EQ(run.status, 0) << run.errors;
  // The info section writes values in its own plain form: ON is 1 here, where the constants
  // command prints bool(true). Only the presence of the lines is checked, not their order.
  for (const char *line : {"vorel support => enabled", "version => 0.1.13", "PORT => 80",
                           "ON => 1", "RATE => 1.5"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

TEST_F(HostProgramTest, DashDWinsOverTheConfigFile) {
  // Both sources set data_path, but only the file sets memory_limit. The output must therefore mix
  // them: the folder from -d, and 64M in place of the 256M that holds without the file.
  ProgramRun run =
      vorel({"-c", config, "-d", "vorel.data_path=" + data, "-d", "vorel.ini_path=" + constants,
             "settings"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(run.output.find("vorel.data_path => " + data + "\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("vorel.memory_limit => 64M\n"), std::string::npos)
      << "the file's other settings still apply\n"
      << run.output;
}

TEST_F(HostProgramTest, FolderThatIsNotThereIsWarnedAbout) {
  // The data path is given an existing plain file, to reach the "not a folder" message as well as
  // the "does not exist" one. Both are warnings only: settings still runs and exits with 0.
  ProgramRun run = vorel({"-d", "vorel.ini_path=" + dir.file("absent"), "-d",
                          "vorel.data_path=" + per_request, "settings"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.errors.find("vorel.ini_path names '" + dir.file("absent") +
                            "', which does not exist"),
            std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("vorel.data_path names '" + per_request + "', which is not a folder"),
            std::string::npos)
      << run.errors;
}

// Status 2 is kept for a command line that cannot be run, apart from 1 for a command that failed
// and 255 for a fatal error. The last two cases hand over other modules through --module, and they
// count as usage errors too.
TEST(HostProgramUsageTest, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "no command given"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"-x", "settings"}, "unknown option '-x'"},
      {{"settings", "extra"}, "settings takes no arguments"},
      {{"fetch"}, "fetch needs NAME"},
      {{"pack", "in.json"}, "pack needs INPUT.json OUTPUT.data"},
      {{"--json", "info"}, "info has no JSON form"},
      {{"-d", "=1", "settings"}, "-d needs NAME=VALUE"},
      {{"-c", "/no/such/file.ini", "settings"}, "-c /no/such/file.ini: cannot read this file"},
      {{"-c", "/no/such/file.ini", "pack", "-", "-"}, "-c /no/such/file.ini: cannot read this file"},
      {{"--module", fixture_module_path("probe"), "settings"}, "is not the vorel module"},
      {{"--module", fixture_module_path("no_get_module"), "settings"}, "get_module"},
  };
  // Standard output must stay empty, so that a pipeline never takes a usage message for a result.
  for (const Case &c : cases) {
    ProgramRun run = vorel(c.arguments);
    EXPECT_EQ(run.status, 2) << c.message << "\n" << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.message << "\n" << run.errors;
    EXPECT_EQ(run.output, "") << c.message;
  }
}

TEST(HostProgramUsageTest, HelpAndVersion) {
  ProgramRun help = vorel({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *part : {"Usage: vorel [OPTIONS] COMMAND", "constants", "items", "pack",
                           "Exit status:", "255"})
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  ProgramRun version = vorel({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version stands here and in the info test as literal text, so both must follow when the
  // version changes.
  EXPECT_EQ(version.output, "vorel 0.1.13\n");
}

// vorel COMMAND --help: the command's own usage, never a file or key named
// "--help".
TEST(HostProgramUsageTest, EveryCommandHasItsOwnHelp) {
  for (const char *command : {"settings", "info", "constants", "items", "fetch", "keys", "pack",
                              "unpack", "check"}) {
    // The second form puts --help after an argument, where fetch or keys could otherwise take it
    // for a KEY. To name such a key the user writes -- first, as the fetch case with "--" above
    // does.
    std::vector<std::vector<std::string>> forms = {{command, "--help"}, {command, "x", "--help"}};
    for (const std::vector<std::string> &arguments : forms) {
      ProgramRun run = vorel(arguments);
      EXPECT_EQ(run.status, 0) << command << "\n" << run.errors;
      // rfind with start position 0 can match only at the very beginning, so this tests a prefix:
      // the usage line must be the first thing printed, and it must name this command.
      EXPECT_EQ(run.output.rfind(std::string("Usage: vorel [OPTIONS] ") + command, 0), 0u)
          << run.output;
      EXPECT_NE(run.output.find("--help    this text"), std::string::npos) << run.output;
      EXPECT_EQ(run.errors, "") << command;
    }
  }
  ProgramRun check = vorel({"check", "--help"});
  EXPECT_NE(check.output.find("--strict"), std::string::npos) << check.output;
}

// The double dash ends the options, and the next word is still read as the command. No folder is
// given, so only the name of the setting is looked for, not its value.
TEST(HostProgramUsageTest, OptionsAfterDoubleDashAreTheCommand) {
  ProgramRun run = vorel({"--", "settings"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(run.output.find("vorel.ini_path => "), std::string::npos);
}

// ---- items ----

TEST(HostProgramItemsTest, ItemsListsEveryExampleItemWithItsBytes) {
  ProgramRun run = vorel({"-d", "vorel.data_path=" + EXAMPLES + "/data", "items"});
  EXPECT_EQ(run.status, 0) << run.errors;
  std::istringstream lines(run.output);
  std::string line;
  // The first line is the header. It has to be consumed here, or the loop below would read it as
  // the row of config.
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, 4), "NAME");
  // Sorted as loaded, which is alphabetical.
  for (const char *name : {"config", "features", "motd", "routes"}) {
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream cells(line);
    // Splits the row at white space into six columns by position, so a column added or moved in
    // the table must be matched here. The source path comes last.
    std::string item, type, elements, bytes, digest, source;
    cells >> item >> type >> elements >> bytes >> digest >> source;
    EXPECT_EQ(item, name);
    // stoul throws when the cell does not begin with a number, so a shifted column fails the test
    // here as well.
    EXPECT_GT(std::stoul(bytes), 0u) << line;
    // A SHA-256 is 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(digest.size(), 64u) << line;
    EXPECT_NE(source.find(std::string(name) + ".data"), std::string::npos) << line;
  }
  EXPECT_NE(run.output.find("4 items, "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("store: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("startup: "), std::string::npos) << run.output;
}

// The copier's count, by hand: a value record is 24 bytes, a string's text
// counts its zero. Elements count at every level.
TEST(HostProgramItemsTest, ItemsCountTheCopiersBytesAndEveryLevelsElements) {
  TempDir dir;
  dir.write("a.data", "s:5:\"hello\";");
  dir.write("b.data", "i:7;");
  // The outer array has 2 elements and the array at its index 0 has 2 more, so the expected count
  // is 2 + 2 = 4; counting the top level alone would give 2.
  dir.write("c.data", "a:2:{i:0;a:2:{i:0;i:1;i:1;i:2;}i:1;s:1:\"x\";}");
  ProgramRun run = vorel({"--json", "-d", "vorel.data_path=" + dir.path(), "items"});
  ASSERT_EQ(run.status, 0) << run.errors;
  Json status = Json::parse(run.output);
  const Json &items = status["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "a");
  EXPECT_EQ(items[0]["type"], "string");
  // One value record of 24 bytes, then the 5 letters of hello and the closing zero. The integer in
  // b.data needs the record alone, hence 24 there.
  EXPECT_EQ(items[0]["bytes"], 24 + 6);
  // A value that is not an array reports null rather than 0, which keeps it apart from an empty
  // array.
  EXPECT_TRUE(items[0]["elements"].is_null());
  EXPECT_EQ(items[1]["bytes"], 24);
  EXPECT_EQ(items[2]["type"], "array");
  EXPECT_EQ(items[2]["elements"], 4);
  EXPECT_EQ(items[2]["source"], dir.file("c.data"));
  uint64_t total = items[0]["bytes"].get<uint64_t>() + items[1]["bytes"].get<uint64_t>() +
                   items[2]["bytes"].get<uint64_t>();
  EXPECT_EQ(status["totals"]["bytes"], total);
  // The total adds up the items' own bytes only, while store_bytes also covers the table that
  // holds them, so it must be strictly greater.
  EXPECT_GT(status["store_bytes"].get<uint64_t>(), total) << "the store's own table counts too";
  EXPECT_GE(status["startup_seconds"].get<double>(), 0.0);
}

// What two servers compare: the SHA-256 of each data file's bytes as loaded
// and of each constant file, in the text and the JSON of items.
TEST(HostProgramItemsTest, ItemsShowTheDigestOfEveryFileAsLoaded) {
  TempDir data, constants;
  data.write("a.data", "s:5:\"hello\";");
  constants.write("c.ini", "int A = 1\n");
  // These digests belong to the exact bytes written above, including the line end in c.ini. Any
  // edit to those texts needs new digests.
  const std::string hello = "f81667dc87141a75a68f3a73bc481d6052411ab7cd10df4fd08c09b7c094857b";
  const std::string ini = "cfcf9dd60b3f6b7bfcee848f62bd257b0dec9941d15e97f7d4aa5de0dba03a64";
  std::vector<std::string> settings = {"-d", "vorel.data_path=" + data.path(), "-d",
                                       "vorel.ini_path=" + constants.path()};
  std::vector<std::string> json_items = settings;
  json_items.insert(json_items.end(), {"--json", "items"});
  ProgramRun run = vorel(json_items);
  ASSERT_EQ(run.status, 0) << run.errors;
  Json status = Json::parse(run.output);
  EXPECT_EQ(status["items"][0]["sha256"], hello);
  ASSERT_EQ(status["constant_files"].size(), 1u);
  EXPECT_EQ(status["constant_files"][0]["sha256"], ini);
  EXPECT_EQ(status["constant_files"][0]["path"], constants.file("c.ini"));

  std::vector<std::string> text_items = settings;
  text_items.push_back("items");
  ProgramRun text = vorel(text_items);
  EXPECT_NE(text.output.find(hello), std::string::npos) << text.output;
  // The text form puts the digest first, then two spaces, then the path; the same digest must
  // appear in both forms for a comparison between servers to work.
  EXPECT_NE(text.output.find("constants: " + ini + "  " + constants.file("c.ini")),
            std::string::npos)
      << text.output;
}

// ---- JSON ----

TEST_F(HostProgramTest, JsonOutputOfEachCommandParses) {
  struct Case {
    std::vector<std::string> arguments;
    // Json turns braces into an object when every entry is a pair that starts with a string, and
    // into an array otherwise. So {{"k", 5}, {"-h", "h"}} is an object with two members, while
    // {"k", "-h"} is an array of two strings.
    Json expected;  // a part of the document: every member given here must match
  } cases[] = {
      {{"--json", "settings"},
       {{"vorel.data_path", data}, {"vorel.memory_limit", "256M"}, {"vorel.per_request_ini", nullptr}}},
      {{"--json", "-d", "vorel.per_request_ini=" + per_request, "constants"},
       {{"startup",
         {{{"name", "PORT"}, {"type", "int"}, {"value", 80}},
          {{"name", "NAME"}, {"type", "string"}, {"value", "hello"}},
          {{"name", "RATE"}, {"type", "float"}, {"value", 1.5}},
          {{"name", "ON"}, {"type", "bool"}, {"value", true}}}},
        {"per_request", {{{"name", "REQ"}, {"type", "int"}, {"value", 7}}}}}},
      {{"fetch", "item", "--json"}, {{"k", 5}, {"-h", "h"}}},
      {{"--json", "keys", "item"}, {"k", "-h"}},
  };
  for (const Case &c : cases) {
    ProgramRun run = vorel(with_folders(c.arguments));
    ASSERT_EQ(run.status, 0) << c.arguments.back() << "\n" << run.errors;
    // With exceptions switched off, text that is no JSON gives a discarded value, so the next
    // assertion can show the output instead of the test ending in a parse error.
    Json document = Json::parse(run.output, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << run.output;
    // Looking up each expected member by key leaves further members of the document unchecked.
    // Below the top level the comparison is exact, and this Json type keeps and compares member
    // order, so name, type and value must come in that order.
    if (c.expected.is_object())
      for (auto &[key, value] : c.expected.items()) EXPECT_EQ(document[key], value) << key;
    else
      EXPECT_EQ(document, c.expected);
  }
  // Without the per-request setting the member is null, not an empty list, as in the text form,
  // where the "per-request:" line is left out.
  ProgramRun constants = vorel(with_folders({"--json", "constants"}));
  EXPECT_TRUE(Json::parse(constants.output)["per_request"].is_null());
}

// A startup that fails with a fatal error ends a --json command with a JSON
// document that says so, on standard output where the pipeline reads.
TEST(HostProgramJsonTest, FailedStartupGivesAJsonErrorDocument) {
  TempDir dir;
  // An object inside an item makes the load fail as data corruption, which ends the startup before
  // any command can run; hence even settings, which reads no item, must give the error document.
  dir.write("a.data", "a:1:{i:0;O:3:\"Foo\":0:{}}");
  for (const char *command : {"items", "settings", "constants", "keys"}) {
    std::vector<std::string> arguments = {"--json", "-d", "vorel.data_path=" + dir.path(), command};
    // keys needs a NAME; without one the run would stop as a usage error before the startup was
    // tried.
    if (std::string(command) == "keys") arguments.push_back("a");
    ProgramRun run = vorel(arguments);
    EXPECT_EQ(run.status, 255) << command;
    Json document = Json::parse(run.output, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << command << "\n" << run.output;
    EXPECT_EQ(document["error"]["status"], 255);
    ASSERT_TRUE(document["error"]["fatal_errors"].is_array()) << run.output;
    // One message that names the file is enough, because other fatal errors may stand beside it in
    // the list.
    bool named = false;
    for (const Json &message : document["error"]["fatal_errors"])
      named = named || message.get<std::string>().find("Data corruption in " + dir.file("a.data")) !=
                           std::string::npos;
    EXPECT_TRUE(named) << run.output;
  }
  ProgramRun text = vorel({"-d", "vorel.data_path=" + dir.path(), "items"});
  EXPECT_EQ(text.status, 255);
  EXPECT_EQ(text.output, "") << "without --json, standard output stays empty";

  // A data file that cannot be added is a fatal error after which startup
  // goes on: the document shows what is served, and the error beside it.
  TempDir partial;
  partial.write("a.data", "i:1;");
  // The text "x" is not a serialized value, so b cannot be added, while a is served as usual. The
  // status is 255 all the same, so a caller cannot mistake a partial load for a full one.
  partial.write("b.data", "x");
  ProgramRun served = vorel({"--json", "-d", "vorel.data_path=" + partial.path(), "items"});
  EXPECT_EQ(served.status, 255);
  Json document = Json::parse(served.output, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << served.output;
  ASSERT_EQ(document["items"].size(), 1u) << served.output;
  EXPECT_EQ(document["items"][0]["name"], "a");
  EXPECT_EQ(document["error"]["status"], 255);
  // The list is compared whole: exactly one fatal error, with this wording and the full path of
  // the file.
  EXPECT_EQ(document["error"]["fatal_errors"],
            Json::array({"Unable to add " + partial.file("b.data") + " to the vorel data hash"}));
}

// ---- pack and unpack ----

// unpack, then pack of what it wrote: the same bytes for files that the
// engine's encoder wrote.
void expect_round_trip(const std::string &data_file, const std::string &why) {
  TempDir work;
  ProgramRun unpacked = vorel({"unpack", data_file});
  // A failed ASSERT leaves only this function, not the test that called it, so the caller's loop
  // goes on with its next file; the reason passed in tells which one failed.
  ASSERT_EQ(unpacked.status, 0) << why << "\n" << unpacked.errors;
  EXPECT_EQ(unpacked.errors, "") << why;
  ASSERT_FALSE(Json::parse(unpacked.output, nullptr, false).is_discarded()) << unpacked.output;
  std::string json = work.write("value.json", unpacked.output);
  // The result goes to a file name of its own in a new folder, so the comparison below cannot read
  // the input back by mistake. It compares bytes, not decoded values, so key order, key types and
  // the digits of floats must all survive.
  ProgramRun packed = vorel({"pack", json, work.file("value.data")});
  ASSERT_EQ(packed.status, 0) << why << "\n" << packed.errors;
  EXPECT_EQ(packed.errors, "") << why;
  EXPECT_EQ(file_text(work.file("value.data")), file_text(data_file)) << why;
}

TEST(HostProgramPackTest, EveryExampleItemRoundTrips) {
  for (const char *name : {"config", "features", "motd", "routes"})
    expect_round_trip(EXAMPLES + "/data/" + name + ".data", name);
}

TEST(HostProgramPackTest, ValuesThatJsonCannotHoldAsTheyAreRoundTrip) {
  // Data with a zero byte needs an explicit length, or the string would end at that byte:
  // s:4:"...."; is 5 + 4 + 2 = 11 bytes. A literal is split, as in "a\x80" "b", where the next
  // letter is a hexadecimal digit and would be drawn into the escape.
  struct Case {
    std::string data;
    const char *why;
  } cases[] = {
      {std::string("s:4:\"\xff\x00\x80z\";", 11), "bytes that are no UTF-8, a zero inside"},
      {std::string("s:2:\"\x00x\";", 9), "a string that begins with a zero byte"},
      {"s:2:\"\xc0\x80\";", "an overlong form"},
      {"s:3:\"\xed\xa0\x80\";", "a surrogate"},
      {"s:4:\"\xf4\x90\x80\x80\";", "above U+10FFFF"},
      {"s:2:\"\xe2\x82\";", "a sequence cut short"},
      {"s:3:\"a\x80" "b\";", "a lone continuation byte"},
      {"a:1:{s:2:\"\xe9t\";i:1;}", "a key that is no UTF-8"},
      {"a:3:{i:5;s:1:\"a\";s:2:\"05\";i:1;i:-7;b:0;}", "integer keys out of order, and \"05\""},
      {"a:2:{i:0;s:1:\"a\";i:1;s:1:\"b\";}", "a list"},
      {"a:0:{}", "an empty array"},
      {"a:1:{s:1:\"a\";a:1:{s:1:\"b\";a:1:{i:0;a:0:{}}}}", "nesting"},
      {"a:4:{i:0;d:INF;i:1;d:-INF;i:2;d:NAN;i:3;d:-0;}", "floats beyond JSON's numbers"},
      {"d:0.10000000000000001;", "a float that must read back exactly"},
      {"N;", "null"},
      {"b:1;", "true"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    expect_round_trip(dir.write("value.data", c.data), c.why);
  }
}

TEST(HostProgramPackTest, ValidUtf8StaysPlainText) {
  TempDir dir;
  ProgramRun run = vorel({"unpack", dir.write("x.data", "s:9:\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\";")});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(Json::parse(run.output), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(HostProgramPackTest, PackWritesTheEnginesKeysAndWarnsAboutWideIntegers) {
  // The keys follow the engine's rule: "5" and "-4" become integer keys, while "05" and "-0" stay
  // strings because they are not canonical decimal forms. An integer too wide for a long is
  // written as a float: with 64 bits, 9223372036854775808 is one above the largest and becomes
  // 9.2233720368547758E+18.
  struct Case {
    std::string json;
    std::string data;
    std::string warning;  // a part of standard error, "" for none
  } cases[] = {
      {"{\"5\": 1, \"05\": 2, \"-0\": 3, \"-4\": 4}",
       "a:4:{i:5;i:1;s:2:\"05\";i:2;s:2:\"-0\";i:3;i:-4;i:4;}", ""},
      {"[1, [true, null], \"x\"]", "a:3:{i:0;i:1;i:1;a:2:{i:0;b:1;i:1;N;}i:2;s:1:\"x\";}", ""},
      {"{\"n\": 2147483647, \"m\": -2147483648}", "a:2:{s:1:\"n\";i:2147483647;s:1:\"m\";i:-2147483648;}",
       ""},
#if LONG_IS_32_BITS
      {"{\"big\": 2147483648}", "a:1:{s:3:\"big\";d:2147483648;}",
       "the integer 2147483648 at [big] does not fit in 32 bits"},
#else
      {"{\"big\": 2147483648}", "a:1:{s:3:\"big\";i:2147483648;}", ""},
      {"{\"big\": 9223372036854775808}", "a:1:{s:3:\"big\";d:9.2233720368547758E+18;}",
       "the integer 9223372036854775808 at [big] does not fit in 64 bits"},
#endif
      {"\"\\u0000base64:/wA=\"", std::string("s:2:\"\xff\x00\";", 9), ""},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ProgramRun run = vorel({"pack", dir.write("in.json", c.json), dir.file("out.data")});
    // A number turned into a float is worth a warning but is no failure: the file is written and
    // the status stays 0.
    EXPECT_EQ(run.status, 0) << c.json << "\n" << run.errors;
    EXPECT_EQ(file_text(dir.file("out.data")), c.data) << c.json;
    if (c.warning.empty())
      EXPECT_EQ(run.errors, "") << c.json;
    else
      EXPECT_NE(run.errors.find(c.warning), std::string::npos) << c.json << "\n" << run.errors;
  }
}

// A failed pack leaves the output as it was and nothing else behind.
TEST(HostProgramPackTest, FailedPackLeavesTheOutputAlone) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"{\"a\": [1, 2", "not JSON"},
      {"{\"a\": \"\\u0000bogus\"}", "[a]: a text that begins with \\u0000"},
      {std::string("\"\xff\""), "not JSON"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string input = dir.write("in.json", c.json);
    // The output exists beforehand with known content, so that a pack which emptied or replaced it
    // before failing would show.
    std::string output = dir.write("out.data", "i:1;");
    ProgramRun run = vorel({"pack", input, output});
    EXPECT_EQ(run.status, 1) << c.json;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.json << "\n" << run.errors;
    EXPECT_EQ(file_text(output), "i:1;") << c.json;
    size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      entries++;
    }
    // The two entries are in.json and out.data; a third would be a working file that the failed
    // pack had left in the folder.
    EXPECT_EQ(entries, 2u) << "no temporary file is left beside them: " << c.json;
  }
}

TEST(HostProgramPackTest, UnpackOfWhatDoesNotDecodeFails) {
  // The first two cases do not decode at all, the empty file included. The third fails one step
  // later: its data decodes, but JSON has no form for an object.
  struct Case {
    std::string data;
    std::string message;
  } cases[] = {
      {"a:2:{i:0;s", "does not decode"},
      {"", "does not decode"},
      {"a:1:{i:0;O:3:\"Foo\":0:{}}", "an object of class Foo cannot be written as JSON"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ProgramRun run = vorel({"unpack", dir.write("x.data", c.data)});
    EXPECT_EQ(run.status, 1) << c.data;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.data << "\n" << run.errors;
    // Nothing may reach standard output on failure, not even the part of the array that came
    // before the object.
    EXPECT_EQ(run.output, "") << c.data;
  }
  TempDir dir;
  // Decoding stops after the first whole value, i:5; and the 4 bytes of "more" are left over. That
  // gives a warning, while the value is still printed and the status is 0.
  ProgramRun trailing = vorel({"unpack", dir.write("x.data", "i:5;more")});
  EXPECT_EQ(trailing.status, 0);
  EXPECT_EQ(trailing.output, "5\n");
  EXPECT_NE(trailing.errors.find("4 bytes after the value are ignored"), std::string::npos);
}

}  // namespace
