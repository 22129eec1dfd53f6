// The module's section of the information page: its settings, then the
// constants that module startup defined.

#include <cstring>
#include <string>

#include "constants.h"
#include "info.h"
#include "module_fixture.h"
#include "output.h"
#include "script.h"
#include "settings.h"
#include "temp_dir.h"

namespace {

std::string *page_sink = nullptr;

void capture(const char *text, size_t length) { page_sink->append(text, length); }

// The module's section as the engine prints it on the calling thread.
std::string info_page(void ***tsrm_ls) {
  std::string page;
  page_sink = &page;
  zend_set_output(capture);
  php_info_print_module(zend_find_module("vorel"), tsrm_ls);
  zend_set_output(nullptr);
  page_sink = nullptr;
  return page;
}

// The first table of an enabled section.
std::string settings_table(const std::string &ini_path, const std::string &data_path,
                           const std::string &limit) {
  return "vorel\n"
         "\n"
         "vorel support => enabled\n"
         "version => 0.1.13\n"
         "ini search path => " + ini_path + "\n"
         "data search path => " + data_path + "\n"
         "substitution mode => compile time\n"
         "substitution mode => runtime\n"
         "vorel memory_limit => " + limit + "\n";
}

// The value cell of the row with this label, or "(no row)".
std::string row(const std::string &page, const std::string &label) {
  std::string start = "\n" + label + " => ";
  size_t at = page.find(start);
  if (at == std::string::npos) return "(no row)";
  at += start.size();
  return page.substr(at, page.find('\n', at) - at);
}

class InfoPageTest : public ModuleTest {};

TEST_F(InfoPageTest, ShowsSettingsThenStartupConstantsWithTheirText) {
  TempDir dir;
  dir.write("a.ini",
            "int PORT = 80\n"
            "bool ON = 1\n"
            "bool OFF = 0\n"
            "float TENTH = 0.1\n"
            "float HUGE = 1e25\n"
            "float WHOLE = 3\n");
  dir.write("b.ini", "NAME = vorel\nstr EMPTY =\n");
  start({{"vorel.ini_path", dir.path()}});
  std::string page, again;
  request([&](void ***tsrm_ls) {
    page = info_page(tsrm_ls);
    again = info_page(tsrm_ls);
    zval port;
    ASSERT_TRUE(zend_get_constant("PORT", 4, &port, tsrm_ls));
    EXPECT_EQ(Z_TYPE(port), IS_LONG) << "the page converts a copy, not the constant";
    zval_dtor(&port);
  });
  EXPECT_EQ(page, settings_table(dir.path(), "disabled", "256M") +
                      "\n"
                      "Constant => Value\n"
                      "PORT => 80\n"
                      "ON => 1\n"
                      "OFF => \n"
                      "TENTH => 0.1\n"
                      "HUGE => 1.0E+25\n"
                      "WHOLE => 3\n"
                      "NAME => vorel\n"
                      "EMPTY => \n");
  EXPECT_EQ(again, page) << "printing the page changes nothing";
  EXPECT_EQ(report_text(), "");
}

TEST_F(InfoPageTest, ShowsTheDataPathWhenSet) {
  TempDir dir;
  start({{"vorel.ini_path", dir.path()}, {"vorel.data_path", dir.file("data")}});
  std::string page;
  request([&](void ***tsrm_ls) { page = info_page(tsrm_ls); });
  EXPECT_EQ(page, settings_table(dir.path(), dir.file("data"), "256M") +
                      "\nConstant => Value\n");
}

// Per-request constants (from configuration or set by a script) and other
// modules' constants exist but are not the module's startup constants.
TEST_F(InfoPageTest, ListsOnlyTheModulesStartupConstants) {
  TempDir dir;
  dir.write("boot.ini", "BOOT = 1\n");
  std::string configured = dir.write("req.conf", "REQ = 1\n");
  std::string set_later = dir.write("run.conf", "RUN = 1\n");
  start({{"vorel.ini_path", dir.path()}, {"vorel.per_request_ini", configured}});

  void ***host_thread = host_->context();
  zend_constant other;
  ZVAL_LONG(&other.value, 5);
  other.flags = CONST_CS | CONST_PERSISTENT;
  other.name = zend_strndup("OTHER", 5);
  other.name_len = 6;
  other.module_number = zend_find_module("vorel")->module_number + 1;
  ASSERT_EQ(zend_register_constant(&other, host_thread), SUCCESS);

  std::string page;
  request([&](void ***tsrm_ls) {
    zval *old = script_ini_set("vorel.per_request_ini", set_later.c_str(), tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(old), IS_STRING);
    zval_ptr_dtor(&old);
    for (const char *name : {"REQ", "RUN", "OTHER"}) {
      zval value;
      EXPECT_TRUE(zend_get_constant(name, static_cast<zend_uint>(strlen(name)), &value, tsrm_ls))
          << name;
      zval_dtor(&value);
    }
    page = info_page(tsrm_ls);
  });
  EXPECT_EQ(page, settings_table(dir.path(), "disabled", "256M") +
                      "\nConstant => Value\nBOOT => 1\n");
  EXPECT_EQ(report_text(), "");
}

struct LimitCase {
  const char *module_limit;  // vorel.memory_limit, NULL for the default
  const char *engine_limit;  // memory_limit, NULL for the engine's default (128M)
  const char *shown;
  const char *why;
};

TEST_F(InfoPageTest, MemoryLimitIsShownInMebibytes) {
  const LimitCase cases[] = {
      {nullptr, nullptr, "256M", "the default, above the engine's default"},
      {"1M", "-1", "1M", "one mebibyte"},
      {"0", "-1", "0M", "zero"},
      {"3145728", "-1", "3M", "a plain byte count"},
      {nullptr, "512M", "512M", "the engine's limit is higher: the startup thread shows it"},
      {"1M", nullptr, "128M", "the engine's default is higher than the module's"},
  };
  for (const LimitCase &c : cases) {
    std::vector<std::pair<std::string, std::string>> settings;
    if (c.module_limit) settings.push_back({"vorel.memory_limit", c.module_limit});
    if (c.engine_limit) settings.push_back({"memory_limit", c.engine_limit});
    start(settings);
    std::string page;
    request([&](void ***tsrm_ls) { page = info_page(tsrm_ls); });
    EXPECT_EQ(row(page, "vorel memory_limit"), c.shown) << c.why;
    host_.reset();
  }
}

// Only the startup thread's record takes the engine's limit; another thread
// shows the configured value of its own record.
TEST_F(InfoPageTest, OtherThreadsShowTheirOwnMemoryLimit) {
  start({{"vorel.memory_limit", "1M"}, {"memory_limit", "512M"}});
  std::string here, there;
  request([&](void ***tsrm_ls) { here = info_page(tsrm_ls); });
  EXPECT_EQ(host_->request_on_threads(1, 1, [&](void ***tsrm_ls) { there = info_page(tsrm_ls); }),
            0);
  EXPECT_EQ(row(here, "vorel memory_limit"), "512M");
  EXPECT_EQ(row(there, "vorel memory_limit"), "1M");
}

// A record without an ini_path shows the support as disabled and nothing
// else, not even a data path or the constants.
TEST_F(InfoPageTest, NoIniPathShowsOnlyDisabledSupport) {
  TempDir dir;
  dir.write("a.ini", "A = 1\n");
  start({{"vorel.ini_path", dir.path()}, {"vorel.data_path", dir.file("data")}});
  void ***host_thread = host_->context();
  zend_ini_entry *entry =
      zend_ini_find_entry("vorel.ini_path", sizeof("vorel.ini_path"), host_thread);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->on_modify(entry, nullptr, 0, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3,
                             ZEND_INI_STAGE_STARTUP, host_thread),
            SUCCESS);
  std::string page;
  request([&](void ***tsrm_ls) { page = info_page(tsrm_ls); });
  EXPECT_EQ(page, "vorel\n\nvorel support => disabled\n");
}

}  // namespace
