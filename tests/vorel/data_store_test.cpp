// Data files: the startup scan of vorel.data_path, the items it stores, the
// failures that skip a file, stop the scan or end startup, and the release
// of every item at shutdown.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "classes.h"
#include "constants.h"
#include "module_fixture.h"
#include "program.h"
#include "script.h"
#include "temp_dir.h"
#include "var.h"

#if defined(__SANITIZE_ADDRESS__)
#define DATA_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DATA_LEAK_CHECKER 1
#endif
#endif
#ifdef DATA_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const char RECURSION_ITEM[] = "s:13:\"**RECURSION**\";";

std::string unable_to_add(const std::string &path) {
  return "Fatal error: Unable to add " + path + " to the vorel data hash\n";
}

std::string refused_object(const std::string &class_name, const std::string &path) {
  return "Fatal error: Unknown object of type '" + class_name +
         "' found in serialized hash\n"
         "Fatal error: Data corruption in " +
         path + ", bailing out\n";
}

std::string serialized(zval *value, void ***tsrm_ls) {
  size_t length = 0;
  char *bytes = php_var_serialize_to_string(value, &length, tsrm_ls);
  std::string out(bytes, length);
  _efree(bytes);
  return out;
}

// What vorel_fetch(key, true) gives, serialized; "missing" for null.
std::string fetch(const std::string &key, void ***tsrm_ls) {
  zval *name = script_string(key.data(), key.size(), tsrm_ls);
  zval *thaw = script_bool(true, tsrm_ls);
  zval *item = script_call("vorel_fetch", {name, thaw}, tsrm_ls);
  std::string out = Z_TYPE_P(item) == IS_NULL ? "missing" : serialized(item, tsrm_ls);
  for (zval *z : {name, thaw, item}) zval_ptr_dtor(&z);
  return out;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Open descriptors of the process, or -1 where they cannot be counted.
int open_descriptors() {
#ifdef __linux__
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    count++;
  return error ? -1 : count;
#else
  return -1;
#endif
}

class DataStoreTest : public ModuleTest {
 protected:
  // The data folder is also the constant folder: it holds no ".ini" file,
  // and no folder outside the test is read.
  void start_on(const TempDir &dir, const std::string &sapi = "cli",
                std::vector<std::pair<std::string, std::string>> settings = {}) {
    settings.push_back({"vorel.data_path", dir.path()});
    settings.push_back({"vorel.ini_path", dir.path()});
    start(settings, sapi);
  }

  // Loads the module and runs startup, and checks what a load must leave as
  // it found it, whatever became of the loading: the class table, the
  // decoder's state, the bailout target, the open files and the request
  // memory. Returns what startup returned.
  bool start_and_check(const TempDir &dir, const std::string &why,
                       std::vector<std::pair<std::string, std::string>> settings = {}) {
    settings.push_back({"vorel.data_path", dir.path()});
    settings.push_back({"vorel.ini_path", dir.path()});
    make_host(settings);
    std::string error;
    EXPECT_TRUE(host_->load_module(module_path(), &error)) << error;
    void ***tsrm_ls = host_->context();
    int descriptors = open_descriptors();
    size_t memory = zend_memory_usage(0, tsrm_ls);
    bool started = host_->startup();
    EXPECT_EQ(EG(class_table), zend_global_class_table()) << why;
    EXPECT_EQ(BG(unserialize).level, 0u) << why;
    EXPECT_EQ(BG(unserialize).var_hash, nullptr) << why;
    EXPECT_EQ(EG(bailout), nullptr) << why;
    EXPECT_EQ(open_descriptors(), descriptors) << why << ": a file was left open";
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), memory) << why << ": request memory kept";
    return started;
  }

#ifdef DATA_LEAK_CHECKER
  void start_and_stop(const char *third, const std::string &reported);
#endif

  // Each item of keys as fetch() gives it, in one request.
  std::vector<std::string> items(const std::vector<std::string> &keys) {
    std::vector<std::string> out;
    request([&](void ***tsrm_ls) {
      for (const std::string &key : keys) out.push_back(fetch(key, tsrm_ls));
    });
    return out;
  }
};

TEST_F(DataStoreTest, ItemIsNamedByTheFileNameBeforeItsLastFullStop) {
  TempDir dir;
  dir.write("config.data", "s:6:\"config\";");
  dir.write("a.b.data", "i:2;");
  dir.write(".data", "s:5:\"empty\";");
  dir.write("notes.txt", "i:3;");
  dir.write("x.data.bak", "i:4;");
  dir.write("y.DATA", "i:5;");
  start_on(dir);
  EXPECT_EQ(report_text(), "");
  EXPECT_EQ(items({"config", "Config", "config.data", "a.b", "a", "", "notes", "x.data", "x", "y"}),
            (std::vector<std::string>{"s:6:\"config\";", "missing", "missing", "i:2;", "missing",
                                      "s:5:\"empty\";", "missing", "missing", "missing",
                                      "missing"}));
}

TEST_F(DataStoreTest, StoredValueComesBackEqualFromAThawFetch) {
  struct Case {
    std::string content;
    std::string expected;  // the fetched item, serialized
    const char *why;
  } cases[] = {
      {"i:42;", "i:42;", "an integer"},
      {"i:-2147483648;", "i:-2147483648;", "the smallest integer"},
      {"d:0.5;", "d:0.5;", "a float"},
      {"d:-INF;", "d:-INF;", "minus infinity"},
      {"b:0;", "b:0;", "false"},
      {"b:1;", "b:1;", "true"},
      {"s:0:\"\";", "s:0:\"\";", "the empty string"},
      {std::string("s:5:\"a\0b\0c\";", 12), std::string("s:5:\"a\0b\0c\";", 12),
       "a string with zero bytes inside"},
      {"a:0:{}", "a:0:{}", "an empty array"},
      {"a:3:{s:2:\"db\";a:2:{s:4:\"host\";s:9:\"localhost\";s:4:\"port\";i:5432;}"
       "s:5:\"flags\";a:3:{i:0;s:1:\"a\";i:1;s:1:\"b\";i:5;b:1;}s:4:\"name\";s:3:\"app\";}",
       "a:3:{s:2:\"db\";a:2:{s:4:\"host\";s:9:\"localhost\";s:4:\"port\";i:5432;}"
       "s:5:\"flags\";a:3:{i:0;s:1:\"a\";i:1;s:1:\"b\";i:5;b:1;}s:4:\"name\";s:3:\"app\";}",
       "nested arrays with both kinds of keys"},
      {"a:2:{i:-3;N;i:7;d:1.5;}", "a:2:{i:-3;N;i:7;d:1.5;}", "negative keys, null and a float"},
      {"i:7;trailing bytes", "i:7;", "bytes after the value are ignored"},
      {"a:1:{i:0;i:1;}a:1:{i:0;i:2;}", "a:1:{i:0;i:1;}", "only the first value is read"},
  };
  TempDir dir;
  std::vector<std::string> keys, expected;
  int n = 0;
  for (const Case &c : cases) {
    keys.push_back("item" + std::to_string(n++));
    dir.write(keys.back() + ".data", c.content);
    expected.push_back(c.expected);
  }
  start_on(dir);
  EXPECT_EQ(report_text(), "");
  std::vector<std::string> got = items(keys);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], expected[i]) << cases[i].why;
}

TEST_F(DataStoreTest, LargeItemIsFoundByTheEngineLookupsAfterAThawFetch) {
  // Tables grown well past their first size, with string and integer keys.
  const int strings = 3000, numbers = 700;
  std::ostringstream text;
  text << "a:" << strings + numbers << ":{";
  for (int i = 0; i < strings; i++) {
    std::string key = "key-" + std::to_string(i);
    text << "s:" << key.size() << ":\"" << key << "\";i:" << i << ";";
  }
  for (int i = 0; i < numbers; i++) text << "i:" << i * 7 << ";a:1:{i:0;i:" << i << ";}";
  text << "}";
  TempDir dir;
  dir.write("big.data", text.str());
  start_on(dir);
  request([&](void ***tsrm_ls) {
    zval *name = script_string("big", tsrm_ls);
    zval *thaw = script_bool(true, tsrm_ls);
    zval *item = script_call("vorel_fetch", {name, thaw}, tsrm_ls);
    ASSERT_EQ(Z_TYPE_P(item), IS_ARRAY);
    HashTable *table = Z_ARRVAL_P(item);
    EXPECT_EQ(zend_hash_check_invariants(table), 1);
    void *found = nullptr;
    int misses = 0;
    for (int i = 0; i < strings; i++) {
      std::string key = "key-" + std::to_string(i);
      if (zend_hash_find(table, key.c_str(), static_cast<zend_uint>(key.size() + 1), &found) != 0 ||
          Z_LVAL_P(*static_cast<zval **>(found)) != i)
        misses++;
    }
    for (int i = 0; i < numbers; i++)
      if (zend_hash_index_find(table, static_cast<zend_ulong>(i * 7), &found) != 0)
        misses++;
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(serialized(item, tsrm_ls), text.str());
    for (zval *z : {name, thaw, item}) zval_ptr_dtor(&z);
  });
}

TEST_F(DataStoreTest, ItemsAreSharedByRequestsOnEveryThread) {
  TempDir dir;
  const std::string config = "a:2:{s:4:\"host\";s:9:\"localhost\";s:5:\"ports\";a:2:{i:0;i:80;i:1;i:443;}}";
  dir.write("config.data", config);
  start_on(dir);
  int failed = host_->request_on_threads(4, 5, [&](void ***tsrm_ls) {
    EXPECT_EQ(fetch("config", tsrm_ls), config);
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(items({"config"}), std::vector<std::string>{config});
}

// ---- files that are skipped, and files that stop the scan ----

TEST_F(DataStoreTest, LinkToNothingIsSkippedWithAWarning) {
#ifdef _WIN32
  GTEST_SKIP() << "making a symbolic link on Windows needs a privilege that tests do not have";
#else
  TempDir dir;
  dir.write("a.data", "i:1;");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("b.data").c_str()), 0);
  dir.write("c.data", "i:3;");
  start_on(dir);
  EXPECT_EQ(report_text(), "Warning: vorel cannot read " + dir.file("b.data") + "\n");
  EXPECT_EQ(items({"a", "b", "c"}), (std::vector<std::string>{"i:1;", "missing", "i:3;"}));
#endif
}

TEST_F(DataStoreTest, UnreadableFileIsSkippedWithAWarning) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no mode bits that deny reading";
#else
  if (geteuid() == 0) GTEST_SKIP() << "run as root: access() grants root every file";
  TempDir dir;
  dir.write("a.data", "i:1;");
  std::string locked = dir.write("b.data", "i:2;");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  dir.write("c.data", "i:3;");
  start_on(dir);
  EXPECT_EQ(report_text(), "Warning: vorel cannot read " + locked + "\n");
  EXPECT_EQ(items({"a", "b", "c"}), (std::vector<std::string>{"i:1;", "missing", "i:3;"}));
#endif
}

// What b.data is in the folder of a failed load.
enum class Entry { file, folder, fifo, socket, device, huge, wrapping };

std::string make_entry(const TempDir &dir, Entry kind, const std::string &content) {
  switch (kind) {
    case Entry::file:
      return dir.write("b.data", content);
    case Entry::folder:
      return dir.make_dir("b.data");
    case Entry::fifo:
      return dir.make_fifo("b.data");
    case Entry::socket:
      return dir.make_socket("b.data");
    case Entry::device:
      return dir.make_link("b.data", "/dev/zero");
    case Entry::huge:
    case Entry::wrapping: {
      // Sparse: the content, then zero bytes up to 2 GiB, or up to 4 GiB
      // and the content's length again, the size that a 32-bit size would
      // see as the content alone.
      std::string path = dir.write("b.data", content);
      uint64_t size = kind == Entry::huge ? (1ull << 31) : (1ull << 32) + content.size();
      std::error_code error;
      std::filesystem::resize_file(path, size, error);
      return error ? "" : path;
    }
  }
  return "";
}

TEST_F(DataStoreTest, FileThatDoesNotLoadStopsTheScanAndEarlierItemsStay) {
  struct Case {
    std::string content;
    Entry kind;
    const char *why;
  } cases[] = {
      {"", Entry::file, "an empty file"},
      {"x:1;", Entry::file, "not the serialization format"},
      {"a:2:{i:0;i:1;", Entry::file, "a truncated array"},
      {"s:5:\"ab\";", Entry::file, "a string shorter than its length"},
      {"i:;", Entry::file, "an integer without digits"},
      {"", Entry::folder, "a folder named like a data file"},
      // Opening these must neither wait for a writer nor read for ever.
      {"", Entry::fifo, "a FIFO without a writer"},
      {"", Entry::socket, "a local socket"},
      {"", Entry::device, "a link to a device that never ends"},
      {"i:2;", Entry::huge, "a file of 2 GiB"},
      {"i:2;", Entry::wrapping, "a file of 4 GiB and 4 bytes, not its first 4 bytes"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    dir.write("a.data", "i:1;");
    std::string bad = make_entry(dir, c.kind, c.content);
    if (bad.empty()) continue;  // the platform cannot make it
    dir.write("c.data", "i:3;");
    EXPECT_TRUE(start_and_check(dir, c.why)) << c.why << ": startup goes on";
    EXPECT_EQ(report_text(), unable_to_add(bad)) << c.why;
    EXPECT_EQ(items({"a", "b", "c"}), (std::vector<std::string>{"i:1;", "missing", "missing"}))
        << c.why;
    host_.reset();
  }
}

// An item name can repeat only when the scanner cuts two long paths to the
// same 259 characters: both then name the file at the cut path.
TEST_F(DataStoreTest, NameAlreadyStoredStopsTheScan) {
#ifdef _WIN32
  GTEST_SKIP() << "needs file names that Windows paths cannot hold";
#else
  TempDir dir;
  size_t stem_length = 259 - (dir.path().size() + 1) - 2;  // the cut path ends in ".d"
  ASSERT_LT(stem_length + 7, 256u) << "the test folder's path is too short";
  std::string stem(stem_length, 'x');
  dir.write("a.data", "i:1;");
  std::string cut = dir.write(stem + ".d", "s:3:\"cut\";");
  dir.write(stem + ".d.data", "i:2;");  // offered first: '.' sorts before 'a'
  dir.write(stem + ".data", "i:3;");
  dir.write("z.data", "i:4;");
  ASSERT_EQ(cut.size(), 259u);
  start_on(dir);
  EXPECT_EQ(report_text(), unable_to_add(cut));
  EXPECT_EQ(items({"a", stem, "z"}), (std::vector<std::string>{"i:1;", "s:3:\"cut\";", "missing"}));
#endif
}

// ---- objects end startup ----

TEST_F(DataStoreTest, ObjectInTheDataNamesItsClassAndEndsStartup) {
  struct Case {
    const char *content;
    const char *class_name;
    const char *decoder_said;  // what the decoder reported first
  } cases[] = {
      {"a:1:{i:0;O:3:\"Foo\":0:{}}", "Foo", ""},
      {"O:6:\"Widget\":1:{s:1:\"a\";i:1;}", "Widget", ""},
      {"a:2:{s:1:\"x\";s:1:\"y\";s:1:\"n\";a:1:{i:0;O:8:\"stdClass\":0:{}}}", "stdClass", ""},
      // A class of its own format: refused by its record, before the
      // decoder would look for the class.
      {"a:1:{i:0;C:3:\"Bar\":3:{abc}}", "Bar", ""},
      // A truncated array around an object: the object is refused first.
      {"a:1:{i:0;O:3:\"Foo\":0:{}", "Foo", ""},
  };
  for (const Case &c : cases) {
    TempDir dir;
    dir.write("a.data", "a:1:{s:1:\"k\";s:1:\"v\";}");
    std::string bad = dir.write("b.data", c.content);
    dir.write("c.data", "i:3;");
    EXPECT_FALSE(start_and_check(dir, c.class_name));
    EXPECT_EQ(report_text(), c.decoder_said + refused_object(c.class_name, bad));
    host_.reset();
  }
}

// Arrays that share one another: each level holds the next one twice
// (its number named again with "r:"), so a few hundred bytes make a tree of
// 2^levels values.
std::string doubling_arrays(int levels) {
  std::string text;
  for (int i = 0; i < levels; i++) text += "a:2:{i:0;";
  text += "i:1;";
  for (int i = levels - 1; i >= 0; i--) text += "i:1;r:" + std::to_string(i + 2) + ";}";
  return text;
}

// Any bailout out of a load goes the same way: the memory limit of the
// loading, reached by the decoder's request memory or by the persistent
// copy.
TEST_F(DataStoreTest, LoadThatRunsOutOfMemoryEndsStartupAndUndoesItsSetUp) {
  const size_t length = 3u << 20;
  const struct Case {
    std::string content;
    const char *why;
  } cases[] = {
      {"s:" + std::to_string(length) + ":\"" + std::string(length, 'x') + "\";",
       "a string that does not fit"},
      {doubling_arrays(40), "shared arrays whose copy would not fit"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    dir.write("a.data", "i:1;");
    std::string big = dir.write("b.data", c.content);
    EXPECT_FALSE(start_and_check(dir, c.why, {{"memory_limit", "2M"}, {"vorel.memory_limit", "2M"}}));
    std::string reported = report_text();
    EXPECT_EQ(reported.rfind("Fatal error: Allowed memory size of 2097152 bytes exhausted", 0), 0u)
        << c.why << "\n" << reported;
    const std::string last = "Fatal error: Data corruption in " + big + ", bailing out\n";
    ASSERT_GE(reported.size(), last.size()) << c.why;
    EXPECT_EQ(reported.substr(reported.size() - last.size()), last) << c.why;
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 2) << c.why << "\n" << reported;
    host_.reset();
  }
}

// ---- cycles ----

TEST_F(DataStoreTest, CycleInTheDataLoadsWithTheRecursionMarker) {
  struct Case {
    const char *content;
    std::string expected;
    const char *why;
  } cases[] = {
      {"a:1:{i:0;r:1;}", std::string("a:1:{i:0;") + RECURSION_ITEM + "}",
       "the array holds itself, without the reference flag"},
      {"a:2:{i:0;a:0:{}i:1;R:2;}",
       std::string("a:2:{i:0;") + RECURSION_ITEM + "i:1;" + RECURSION_ITEM + "}",
       "an array held by reference, in both places"},
      {"a:1:{i:0;R:1;}", RECURSION_ITEM, "the top array made a reference: all of it"},
      {"a:2:{i:0;a:1:{i:0;r:1;}i:1;s:2:\"r:\";}",
       std::string("a:2:{i:0;a:1:{i:0;") + RECURSION_ITEM + "}i:1;s:2:\"r:\";}",
       "two arrays that hold each other"},
      {"a:2:{i:0;s:6:\"s:99:\"\";i:1;a:1:{i:0;r:3;}}",
       std::string("a:2:{i:0;s:6:\"s:99:\"\";i:1;a:1:{i:0;") + RECURSION_ITEM + "}}",
       "a cycle after a text that looks like the head of a long string"},
  };
  TempDir dir;
  std::vector<std::string> keys, expected;
  int n = 0;
  for (const Case &c : cases) {
    keys.push_back("cycle" + std::to_string(n++));
    dir.write(keys.back() + ".data", c.content);
    expected.push_back(c.expected);
  }
  // The decoder's cycles are released whole: startup keeps no request memory.
  EXPECT_TRUE(start_and_check(dir, "cycles"));
  EXPECT_EQ(report_text(), "");
  std::vector<std::string> got = items(keys);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], expected[i]) << cases[i].why;
}

// The memory a load decodes into goes back to the system when startup ends:
// afterwards the engine holds no more of it than before the loading.
TEST_F(DataStoreTest, LoadingGivesItsRequestMemoryBackWhenStartupEnds) {
  TempDir dir;
  std::string text = "a:20000:{";
  for (int i = 0; i < 20000; i++)
    text += "s:" + std::to_string(std::to_string(i).size() + 4) + ":\"key-" + std::to_string(i) +
            "\";s:24:\"a value of twenty-four b\";";
  dir.write("big.data", text + "}");
  make_host({{"vorel.data_path", dir.path()}});
  std::string error;
  ASSERT_TRUE(host_->load_module(module_path(), &error)) << error;
  void ***tsrm_ls = host_->context();
  size_t held = zend_memory_usage(1, tsrm_ls);
  ASSERT_TRUE(host_->startup());
  EXPECT_EQ(report_text(), "");
  // The decoding took megabytes, and peaked there.
  EXPECT_GT(zend_memory_peak_usage(1, tsrm_ls), held + (2u << 20));
  EXPECT_LE(zend_memory_usage(1, tsrm_ls), held);
  // Fetched whole, the stored item reads back as the file.
  EXPECT_EQ(items({"big"}), std::vector<std::string>{text + "}"});
}

// ---- how startup runs the scan ----

TEST_F(DataStoreTest, ConstantScanStoppedByAFolderIsFollowedByTheWholeDataScan) {
  TempDir constants, data;
  constants.write("a.ini", "A = 1\n");
  constants.make_dir("m.ini");
  constants.write("z.ini", "Z = 1\n");
  data.write("one.data", "i:1;");
  data.write("two.data", "i:2;");
  start({{"vorel.ini_path", constants.path()}, {"vorel.data_path", data.path()}});
  EXPECT_EQ(report_text(), "");
  request([&](void ***tsrm_ls) {
    zval value;
    ASSERT_TRUE(zend_get_constant("A", 1, &value, tsrm_ls));
    zval_dtor(&value);
    EXPECT_FALSE(zend_get_constant("Z", 1, &value, tsrm_ls)) << "the constant scan stopped";
    EXPECT_EQ(fetch("one", tsrm_ls), "i:1;");
    EXPECT_EQ(fetch("two", tsrm_ls), "i:2;");
  });
}

TEST_F(DataStoreTest, CommandLineHostWithEnableCliOffLoadsNoDataFile) {
  // A corrupt file shows whether the scan ran: it is reported when it is
  // read.
  struct Case {
    const char *sapi;
    const char *enable_cli;
    bool loads;
  } cases[] = {
      {"cli", "0", false},
      {"cli", "1", true},
      {"cli-server", "0", true},  // only the exact name "cli" counts
      {"apache2handler", "0", true},
  };
  TempDir dir;
  dir.write("a.data", "i:1;");
  std::string bad = dir.write("b.data", "corrupt");
  for (const Case &c : cases) {
    std::string label = std::string(c.sapi) + " enable_cli=" + c.enable_cli;
    start_on(dir, c.sapi, {{"vorel.enable_cli", c.enable_cli}});
    EXPECT_EQ(report_text(), c.loads ? unable_to_add(bad) : "") << label;
    if (c.loads) {
      EXPECT_EQ(items({"a"}), std::vector<std::string>{"i:1;"}) << label;
    }
    host_.reset();
  }
}

// ---- release at shutdown ----

#ifdef DATA_LEAK_CHECKER
// Startup and shutdown on a data folder whose third file is given; the
// report that the third file gives is checked, and the items are fetched
// when startup succeeded.
void DataStoreTest::start_and_stop(const char *third, const std::string &reported) {
  TempDir dir;
  const std::string first = "a:2:{s:4:\"list\";a:3:{i:0;i:1;i:1;s:3:\"two\";i:2;d:3.5;}i:5;s:1:\"x\";}";
  dir.write("a.data", first);
  dir.write("b.data", "s:5:\"hello\";");
  std::string path = dir.write("c.data", third);
  dir.write("d.data", "a:1:{i:0;r:1;}");
  make_host({{"vorel.data_path", dir.path()}, {"vorel.ini_path", dir.path()}});
  std::string error;
  EXPECT_TRUE(host_->load_module(module_path(), &error)) << error;
  bool started = host_->startup();
  std::string expected = reported;
  for (size_t at; (at = expected.find("PATH")) != std::string::npos;) expected.replace(at, 4, path);
  EXPECT_EQ(report_text(), expected);
  if (started) {
    EXPECT_EQ(items({"a", "b"}), (std::vector<std::string>{first, "s:5:\"hello\";"}));
  }
  host_.reset();
}
#endif

// In a child process, so that the leak check sees this test's blocks only:
// after a full startup, a stopped scan and a startup that an object ended,
// shutdown leaves nothing of the store behind.
TEST_F(DataStoreTest, ShutdownFreesEveryItem) {
#ifndef DATA_LEAK_CHECKER
  GTEST_SKIP() << "needs the leak checker of the sanitizer build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The full startup last: the module's own pointer to a store left
        // behind would otherwise still lead to it.
        start_and_stop("a:1:{i:0;O:3:\"Foo\":0:{}}", refused_object("Foo", "PATH"));
        start_and_stop("not data", unable_to_add("PATH"));
        start_and_stop("a:1:{i:0;s:1:\"x\";}", "");
        // Nonzero when the process holds blocks that nothing refers to.
        _exit(__lsan_do_recoverable_leak_check() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(DataStoreTest, ExampleDataLoadsEveryItem) {
  const std::string folder = std::string(VOREL_SOURCE_DIR) + "/examples/data";
  const std::vector<std::string> names = {"config", "features", "motd", "routes"};
  start({{"vorel.data_path", folder}, {"vorel.ini_path", folder}});
  EXPECT_EQ(report_text(), "");
  std::vector<std::string> got = items(names);
  ASSERT_EQ(got.size(), names.size());
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(got[i], file_text(folder + "/" + names[i] + ".data")) << names[i];
}

// ---- through the host program ----

// The host program's "settings" command on the folder.
ProgramRun run_host(const TempDir &dir) {
  return run_program(host_program_path(), {"-d", "vorel.data_path=" + dir.path(), "-d",
                                           "vorel.ini_path=" + dir.path(), "settings"});
}

TEST(DataStoreHostTest, HostProgramReportsDataFailuresOnStandardError) {
  struct Case {
    std::string content;
    bool object;
    const char *why;
  } cases[] = {
      {"corrupt", false, "a corrupt file stops the scan; the command still runs"},
      {"", false, "an empty file likewise"},
      {"a:1:{i:0;O:3:\"Foo\":0:{}}", true, "an object ends startup: the command does not run"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    dir.write("a.data", "i:1;");
    std::string bad = dir.write("b.data", c.content);
    ProgramRun run = run_host(dir);
    EXPECT_EQ(run.status, 255) << c.why << ": a fatal error was reported";
    EXPECT_EQ(run.errors, c.object ? refused_object("Foo", bad) : unable_to_add(bad)) << c.why;
    EXPECT_EQ(run.output.find("vorel.data_path => ") != std::string::npos, !c.object)
        << c.why << "\n" << run.output;
  }
}

}  // namespace
