// Every allocation failure of the loading, not just one: the Nth persistent
// allocation of module startup fails, for every N that loading a small but
// complete constant folder and data folder makes; and a request that
// fetches, reads, iterates and thaws runs under every memory limit from a
// few bytes up.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "program.h"
#include "script.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

// Every kind of constant and of stored value: typed and plain keys, a
// redefinition, nested arrays with both kinds of keys, a string with zero
// bytes, an array held by reference (stored as the recursion marker), a
// cycle through sharing (the decoded value is released whole), and a name
// with a full stop.
void write_folders(const TempDir &constants, const TempDir &data) {
  constants.write("a.ini", "int PORT = 80\nstr NAME = app\nfloat RATIO = 1.5\nbool DEBUG = off\n"
                           "PLAIN = text\n");
  constants.write("b.ini", "[section]\nLATE = 1\nstr SPACED  =  \"a b\"\n");
  data.write("config.data",
             "a:4:{s:2:\"db\";a:2:{s:4:\"host\";s:9:\"localhost\";s:4:\"port\";i:5432;}"
             "i:7;a:2:{i:0;d:0.5;i:1;b:1;}s:4:\"zero\";s:3:\"a\0b\";s:4:\"none\";N;}"s);
  data.write("refs.data", "a:2:{i:0;a:1:{i:0;s:2:\"r:\";}i:1;R:3;}");
  data.write("cycle.data", "a:2:{i:0;a:1:{i:0;r:1;}i:1;a:0:{}}");
  data.write("v1.2.data", "i:12;");
}

#ifdef __linux__
std::vector<std::string> walk_arguments(const TempDir &constants, const TempDir &data) {
  return {"--module", fixture_module_path("vorel_faults"), "-d",
          "vorel.ini_path=" + constants.path(), "-d", "vorel.data_path=" + data.path(),
          "settings"};
}
#endif

TEST(AllocationWalkTest, EveryFailedPersistentAllocationOfTheLoadingEndsInOutOfMemory) {
#ifndef __linux__
  GTEST_SKIP() << "the test hook of the walk is linked with GNU ld's --wrap";
#else
  TempDir constants, data, scratch;
  write_folders(constants, data);
  // The process ends on purpose with its blocks in place: no leak report.
  const char *sanitizer = getenv("ASAN_OPTIONS");
  const std::string saved = sanitizer ? sanitizer : "";
  setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
  std::string count_file = scratch.file("count");
  setenv("VOREL_COUNT_ALLOCATIONS", count_file.c_str(), 1);
  ProgramRun full = run_program(host_program_path(), walk_arguments(constants, data));
  unsetenv("VOREL_COUNT_ALLOCATIONS");
  ASSERT_EQ(full.status, 0) << full.errors;
  ASSERT_EQ(full.errors, "");
  ASSERT_NE(full.output.find("vorel.data_path"), std::string::npos) << full.output;
  unsigned long total = 0;
  std::ifstream(count_file) >> total;
  // The store, the item records, each element's block and key, the
  // strings, the buffers, the constants' names and texts...
  ASSERT_GT(total, 40u);
  for (unsigned long n = 1; n <= total; n++) {
    setenv("VOREL_FAIL_ALLOCATION", std::to_string(n).c_str(), 1);
    ProgramRun run = run_program(host_program_path(), walk_arguments(constants, data));
    EXPECT_EQ(run.status, 1) << "allocation " << n << " of " << total << "\n" << run.errors;
    EXPECT_EQ(run.errors, "Out of memory\n") << "allocation " << n << " of " << total;
    EXPECT_EQ(run.output, "") << "allocation " << n << " of " << total;
  }
  // One past the last: nothing fails.
  setenv("VOREL_FAIL_ALLOCATION", std::to_string(total + 1).c_str(), 1);
  ProgramRun after = run_program(host_program_path(), walk_arguments(constants, data));
  unsetenv("VOREL_FAIL_ALLOCATION");
  if (sanitizer)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.output, full.output);
#endif
}

class RequestLimitWalkTest : public ModuleTest {};

// What a script does with the stored items. Holds nothing with a destructor:
// the memory limit's fatal error leaves it by a jump.
void fetch_read_iterate_thaw(void ***tsrm_ls) {
  zval *name = script_string("config", tsrm_ls);
  zval *config = script_call("vorel_fetch", {name}, tsrm_ls);
  zval *db = script_prop_read(config, "db", tsrm_ls);
  zval *key = script_string("host", tsrm_ls);
  zval *host = script_dim_read(db, key, tsrm_ls);
  script_foreach(config, false, [&](zval *, zval *value) {
    if (Z_TYPE_P(value) == IS_OBJECT)
      script_foreach(value, false, [](zval *, zval *) { return true; }, tsrm_ls);
    return true;
  }, tsrm_ls);
  zval *thawed = script_method(config, "thaw", {}, tsrm_ls);
  zval *yes = script_bool(true, tsrm_ls);
  zval *refs_name = script_string("refs", tsrm_ls);
  zval *refs = script_call("vorel_fetch", {refs_name, yes}, tsrm_ls);
  for (zval *z : {name, config, db, key, host, thawed, yes, refs_name, refs}) zval_ptr_dtor(&z);
}

TEST_F(RequestLimitWalkTest, EveryMemoryLimitEndsInTheFatalErrorOrSucceeds) {
  TempDir constants, data;
  write_folders(constants, data);
  start({{"vorel.ini_path", constants.path()}, {"vorel.data_path", data.path()}});
  report_text();
  void ***tsrm_ls = host_->context();
  size_t original = zend_memory_limit(tsrm_ls);
  size_t baseline = zend_memory_usage(0, tsrm_ls);
  size_t limit = 8, first_success = 0, failures = 0;
  for (; limit < (1u << 20) && (!first_success || limit < first_success + 512); limit += 8) {
    bool completed = host_->request([&](void ***tsrm_ls) {
      zend_set_memory_limit(limit);
      fetch_read_iterate_thaw(tsrm_ls);
    });
    std::string reported = report_text();
    if (completed) {
      if (!first_success) first_success = limit;
      EXPECT_EQ(reported, "") << "limit " << limit;
      EXPECT_EQ(host_->last_leaks().blocks, 0u) << "limit " << limit;
    } else {
      failures++;
      EXPECT_EQ(first_success, 0u) << "limit " << limit << " fails after " << first_success
                                   << " succeeded";
      EXPECT_EQ(reported.rfind("Fatal error: Allowed memory size of " + std::to_string(limit) +
                                   " bytes exhausted (tried to allocate ",
                               0),
                0u)
          << "limit " << limit << ": " << reported;
      EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    }
    // The request's end gives back whatever the jump left behind.
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), baseline) << "limit " << limit;
    EXPECT_TRUE(memory_check_heap(tsrm_ls)) << "limit " << limit;
  }
  zend_set_memory_limit(original);
  EXPECT_GT(first_success, 0u) << "no limit below 1 MiB was enough";
  EXPECT_GT(failures, 10u);
}

}  // namespace
