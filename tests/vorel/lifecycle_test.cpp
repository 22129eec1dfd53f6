// The module's entry, settings and lifecycle, driven through a Host.

#include "module_fixture.h"
#include "script.h"
#include "settings.h"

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
  EXPECT_EQ(text_field("vorel.ini_path", tsrm_ls), ZEND_PATH_SEPARATOR_TEXT "vorel");
  EXPECT_EQ(text_field("vorel.data_path", tsrm_ls), "(none)");
  EXPECT_EQ(record_field<zend_bool>("vorel.enable_cli", tsrm_ls), 1);
  EXPECT_EQ(record_field<zend_int>("vorel.memory_limit", tsrm_ls), 268435456);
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
  EXPECT_EQ(record_field<zend_int>("vorel.memory_limit", tsrm_ls), 536870912);
}

}  // namespace
