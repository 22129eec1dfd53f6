/*
 * Builds library paths under the build folder and drives a Host through a test. start() goes
 * through make_host(), then loads the module, then starts up.
 */
#include "module_fixture.h"

// Module libraries are named as the platform's loader expects them.
#ifdef _WIN32
#define MODULE_SUFFIX ".dll"
#else
#define MODULE_SUFFIX ".so"
#endif

std::string module_path() { return std::string(VOREL_BUILD_DIR) + "/vorel" MODULE_SUFFIX; }

std::string fixture_module_path(const std::string &name) {
  return std::string(VOREL_BUILD_DIR) + "/fixtures/" + name + MODULE_SUFFIX;
}

void ModuleTest::SetUp() { log_.install(); }

void ModuleTest::TearDown() {
  // The host goes first, so that reports made while it is destroyed still reach the log.
  host_.reset();
  log_.uninstall();
}

void ModuleTest::make_host(const std::vector<std::pair<std::string, std::string>> &settings,
                           const std::string &sapi) {
  host_ = std::make_unique<Host>(sapi);
  for (const auto &[name, value] : settings) host_->configure(name, value);
}

void ModuleTest::start(const std::vector<std::pair<std::string, std::string>> &settings,
                       const std::string &sapi) {
  make_host(settings, sapi);
  std::string error;
  // A failed assertion returns from start(), so startup() runs only with the module loaded.
  ASSERT_TRUE(host_->load_module(module_path(), &error)) << error;
  ASSERT_TRUE(host_->startup());
}
