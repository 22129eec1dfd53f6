// A module entry for the modules that tests make (the fixture libraries and
// modules linked into a test): built for this engine, with the given name
// and every callback and table empty. Callers fill in what their module has.
#pragma once

#include "modules.h"

inline zend_module_entry test_module_entry(const char *name) {
  zend_module_entry module = {};
  module.size = sizeof(zend_module_entry);
  module.zend_api = ZEND_MODULE_API_NO;
  module.zend_debug = ZEND_DEBUG;
  module.zts = USING_ZTS;
  module.name = name;
  module.version = "1.0";
  module.build_id = ZEND_MODULE_BUILD_ID;
  return module;
}
