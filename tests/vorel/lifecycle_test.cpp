// The module's entry, settings and lifecycle, driven through a Host.

#include <unistd.h>

#include "hash.h"
#include "module_fixture.h"
#include "script.h"
#include "settings.h"
#include "temp_dir.h"
#include "var.h"
#include "vorel.h"

namespace {

// A field of the calling thread's record, found through the setting's own
// handler arguments (offset, id): the same place its handler writes.
template <typename T>
T record_field(const char *setting, void ***tsrm_ls) {
  zend_ini_entry *entry =
      zend_ini_find_entry(setting, static_cast<zend_uint>(strlen(setting) + 1), tsrm_ls);
  EXPECT_NE(entry, nullptr) << setting;
  if (!entry || !entry->mh_arg2) return T();
  ts_rsrc_id id = *static_cast<ts_rsrc_id *>(entry->mh_arg2);
  char *record = static_cast<char *>((*tsrm_ls)[id - 1]);
  return *reinterpret_cast<T *>(record + reinterpret_cast<size_t>(entry->mh_arg1));
}

std::string text_field(const char *setting, void ***tsrm_ls) {
  const char *text = record_field<const char *>(setting, tsrm_ls);
  return text ? text : "(none)";
}

class LifecycleTest : public ModuleTest {};

TEST_F(LifecycleTest, NoConfigurationGivesTheDefaults) {
  start();
  void ***tsrm_ls = host_->context();
  EXPECT_EQ(text_field("vorel.ini_path", tsrm_ls), PHP_DIR_SEPARATOR_TEXT "vorel");
  EXPECT_EQ(text_field("vorel.data_path", tsrm_ls), "(none)");
  EXPECT_EQ(record_field<zend_bool>("vorel.enable_cli", tsrm_ls), 1);
  EXPECT_EQ(record_field<int>("vorel.memory_limit", tsrm_ls), 268435456);
  EXPECT_EQ(reports().size(), 0u);
}

TEST_F(LifecycleTest, ConfiguredValuesReachTheRecord) {
  start({{"vorel.ini_path", "/etc/consts"},
         {"vorel.data_path", "/srv/data"},
         {"vorel.enable_cli", "off"},
         {"vorel.memory_limit", "512M"}});
  void ***tsrm_ls = host_->context();
  EXPECT_EQ(text_field("vorel.ini_path", tsrm_ls), "/etc/consts");
  EXPECT_EQ(text_field("vorel.data_path", tsrm_ls), "/srv/data");
  EXPECT_EQ(record_field<zend_bool>("vorel.enable_cli", tsrm_ls), 0);
  EXPECT_EQ(record_field<long>("vorel.memory_limit", tsrm_ls), 536870912);
}

struct MemoryLimitCase {
  const char *configured;  // vorel.memory_limit, NULL for the default
  long expected;
  const char *why;
};

TEST_F(LifecycleTest, MemoryLimitSettingTakesSizesAndRefusesNegatives) {
  const MemoryLimitCase cases[] = {
      {"1M", 1048576, "mega suffix"},
      {"64k", 65536, "kilo suffix, lower case"},
      {"0", 0, "zero is allowed"},
      {"2147483647", 2147483647, "largest value"},
      {"-5", 268435456, "negative: refused, the default applies"},
      {"2047M", 2146435072, "the largest whole number of mebibytes"},
#if LONG_IS_32_BITS
      {"2G", 268435456, "too large for the 32-bit integer: refused, not wrapped negative"},
      {"8G", 268435456, "too large: refused, not wrapped to 0"},
#else
      {"2G", 2147483648L, "a 64-bit integer holds it"},
      {"8589934592G", 268435456, "too large for the integer: refused, not wrapped negative"},
      {"17179869184G", 268435456, "too large: refused, not wrapped to 0"},
#endif
  };
  for (const MemoryLimitCase &c : cases) {
    start({{"vorel.memory_limit", c.configured}, {"memory_limit", "-1"}});
    EXPECT_EQ(record_field<long>("vorel.memory_limit", host_->context()), c.expected)
        << c.why;
    host_.reset();
  }
}

TEST_F(LifecycleTest, EnableCliTakesTheEngineBooleanWords) {
  const std::pair<const char *, zend_bool> cases[] = {
      {"0", 0}, {"off", 0}, {"no", 0}, {"false", 0}, {"", 0},
      {"1", 1}, {"on", 1},  {"Yes", 1}, {"TRUE", 1},
  };
  for (const auto &[text, expected] : cases) {
    start({{"vorel.enable_cli", text}});
    EXPECT_EQ(record_field<zend_bool>("vorel.enable_cli", host_->context()), expected) << text;
    host_.reset();
  }
}

TEST_F(LifecycleTest, ScriptsCannotChangeSystemLevelSettings) {
  start({{"vorel.ini_path", "/etc/consts"}});
  request([&](void ***tsrm_ls) {
    for (const char *name : {"vorel.ini_path", "vorel.data_path", "vorel.memory_limit",
                             "vorel.enable_cli"}) {
      zval *result = script_ini_set(name, "7", tsrm_ls);
      EXPECT_EQ(Z_TYPE_P(result), IS_BOOL) << name;
      EXPECT_EQ(Z_LVAL_P(result), 0) << name;
      zval_ptr_dtor(&result);
    }
    EXPECT_EQ(text_field("vorel.ini_path", tsrm_ls), "/etc/consts");
  });
}

struct HostLimitCase {
  const char *host_limit;
  const char *enable_cli;  // under the command-line host
  size_t restored;
  long shown;  // the startup thread's vorel memory_limit afterwards
  const char *why;
};

// With vorel.enable_cli off the command-line host loads no files, but the
// rest of startup is the same: the limit raised and restored, the class
// registered.
TEST_F(LifecycleTest, MemoryLimitIsRestoredAndTheRecordKeepsTheLarger) {
  const HostLimitCase cases[] = {
      {"128M", "1", 134217728, 268435456, "host below the module: raised, record keeps 256M"},
      {"512M", "1", 536870912, 536870912, "host above: no raise, record takes the host's"},
      {"256M", "1", 268435456, 268435456, "equal: no raise, record takes the host's"},
      {"-1", "1", static_cast<size_t>(-1), 268435456,
       "no limit is the largest: not lowered, the record keeps the configured value"},
      {by_long_width("8G", "8589934592G"), "1", 134217728, 268435456,
       "too large for the engine: refused, the engine's 128M stays, raised to 256M"},
      {"128M", "0", 134217728, 268435456, "enable_cli off: raised and restored all the same"},
      {"512M", "0", 536870912, 536870912, "enable_cli off: no raise, record takes the host's"},
  };
  for (const HostLimitCase &c : cases) {
    start({{"memory_limit", c.host_limit}, {"vorel.enable_cli", c.enable_cli}});
    void ***tsrm_ls = host_->context();
    EXPECT_EQ(zend_memory_limit(tsrm_ls), c.restored) << c.why;
    EXPECT_EQ(record_field<long>("vorel.memory_limit", tsrm_ls), c.shown) << c.why;
    request([&](void ***tsrm_ls) {
      zval *array = script_array(tsrm_ls);
      zval *wrapped = script_call("vorel_wrap", {array}, tsrm_ls);
      zend_class_entry *ce =
          Z_TYPE_P(wrapped) == IS_OBJECT ? zend_get_class_entry(wrapped, tsrm_ls) : nullptr;
      EXPECT_STREQ(ce ? ce->name : "no object", "FrozenArray") << c.why << ": the class is there";
      for (zval *z : {array, wrapped}) zval_ptr_dtor(&z);
    });
    host_.reset();
  }
}

TEST_F(LifecycleTest, OtherThreadsGetConfiguredValuesInTheirOwnRecord) {
  start({{"vorel.data_path", "/srv/data"}, {"vorel.memory_limit", "1M"}});
  int failed = host_->request_on_threads(4, 3, [](void ***tsrm_ls) {
    EXPECT_EQ(text_field("vorel.data_path", tsrm_ls), "/srv/data");
    EXPECT_EQ(record_field<int>("vorel.memory_limit", tsrm_ls), 1048576);
  });
  EXPECT_EQ(failed, 0);
}

// A data file whose decoding needs about 3 MB: 20,000 short strings.
std::string large_item(void ***tsrm_ls) {
  memory_request_start(tsrm_ls);
  zval *items = script_array(tsrm_ls);
  for (int i = 0; i < 20000; i++) {
    zval *text = script_string("an element of a list", tsrm_ls);
    _zend_hash_index_update_or_next_insert(Z_ARRVAL_P(items), 0, &text, sizeof text, nullptr,
                                           HASH_NEXT_INSERT);
  }
  size_t length = 0;
  char *encoded = php_var_serialize_to_string(items, &length, tsrm_ls);
  std::string bytes(encoded, length);
  _efree(encoded);
  zval_ptr_dtor(&items);
  memory_request_end(tsrm_ls);
  return bytes;
}

// The loading runs under vorel.memory_limit when that is above the engine's
// limit, and under the engine's own otherwise.
TEST_F(LifecycleTest, LoadingRunsUnderTheRaisedLimit) {
  TempDir dir;
  {
    Host writer;
    dir.write("big.data", large_item(writer.context()));
  }
  log_.take();
  start({{"memory_limit", "2M"}, {"vorel.memory_limit", "64M"}, {"vorel.data_path", dir.path()}});
  EXPECT_EQ(report_text(), "") << "raised to 64M, the item fits";
  EXPECT_EQ(zend_memory_limit(host_->context()), 2097152u) << "and the engine's limit is back";
  host_.reset();

  make_host({{"memory_limit", "2M"}, {"vorel.memory_limit", "1M"}, {"vorel.data_path", dir.path()}});
  std::string error;
  ASSERT_TRUE(host_->load_module(module_path(), &error)) << error;
  EXPECT_FALSE(host_->startup()) << "not raised: the decoding runs out of memory";
  std::string reports = report_text();
  EXPECT_NE(reports.find("Fatal error: Allowed memory size of 2097152 bytes exhausted"),
            std::string::npos)
      << reports;
  EXPECT_NE(reports.find("Fatal error: Data corruption in " + dir.file("big.data")),
            std::string::npos)
      << reports;
  EXPECT_EQ(zend_memory_limit(host_->context()), 2097152u);
  host_.reset();

  // Raised, and still too low: the bailout out of the loading puts the
  // engine's own limit back all the same.
  make_host({{"memory_limit", "1M"}, {"vorel.memory_limit", "2M"}, {"vorel.data_path", dir.path()}});
  ASSERT_TRUE(host_->load_module(module_path(), &error)) << error;
  EXPECT_FALSE(host_->startup());
  reports = report_text();
  EXPECT_NE(reports.find("Fatal error: Allowed memory size of 2097152 bytes exhausted"),
            std::string::npos)
      << reports;
  EXPECT_EQ(zend_memory_limit(host_->context()), 1048576u) << "the raised limit stayed";
}

// Regression: an engine without a limit was lowered to vorel.memory_limit
// (256M) for the loading, so a file that needs more failed to load. One
// string of 270,000,000 bytes: its decoding alone needs more than 256M.
TEST_F(LifecycleTest, UnlimitedEngineIsNotLoweredForTheLoading) {
  const size_t length = 270000000;
  ASSERT_GT(length, 268435456u);
  TempDir dir;
  FILE *file = fopen(dir.file("big.data").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs(("s:" + std::to_string(length) + ":\"").c_str(), file);
  const std::string chunk(1 << 20, 'x');
  for (size_t left = length; left > 0;) {
    size_t n = left < chunk.size() ? left : chunk.size();
    ASSERT_EQ(fwrite(chunk.data(), 1, n, file), n);
    left -= n;
  }
  fputs("\";", file);
  ASSERT_EQ(fclose(file), 0);

  start({{"memory_limit", "-1"}, {"vorel.data_path", dir.path()}, {"vorel.enable_cli", "1"}});
  EXPECT_EQ(report_text(), "");
  EXPECT_EQ(zend_memory_limit(host_->context()), SIZE_MAX) << "still no limit afterwards";
  request([&](void ***tsrm_ls) {
    zval *name = script_string("big", tsrm_ls);
    zval *item = script_call("vorel_fetch", {name}, tsrm_ls);
    ASSERT_EQ(Z_TYPE_P(item), IS_STRING);
    EXPECT_EQ(static_cast<size_t>(Z_STRLEN_P(item)), length);
    for (zval *z : {name, item}) zval_ptr_dtor(&z);
  });
}

// The store belongs to the startup thread: shutdown elsewhere leaves it in
// place (the module still reports its items: in a child process, so that
// what is left behind ends with it) but still releases the settings.
TEST_F(LifecycleTest, ShutdownOnAnotherThreadLeavesTheStoreInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  dir.write("kept.data", "i:1;");
  EXPECT_EXIT(
      {
        start({{"vorel.data_path", dir.path()}});
        host_->on_thread([&](void ***) { host_->shutdown(); });
        bool settings_gone = true;
        host_->on_thread([&](void ***tsrm_ls) {
          settings_gone = !zend_ini_find_entry("vorel.ini_path", sizeof("vorel.ini_path"), tsrm_ls);
        });
        vorel_status status;
        vorel_host_status(&status);
        bool store_kept = status.item_count == 1 && std::string(status.items[0].name) == "kept";
        _exit(settings_gone && store_kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
