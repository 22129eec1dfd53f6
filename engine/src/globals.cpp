// The engine's own per-thread globals and its process start and end.
#include "globals.h"

#include <cstring>

#include "constants.h"
#include "functions.h"
#include "ini_parser.h"
#include "memory.h"
#include "modules.h"
#include "objects.h"
#include "script.h"
#include "settings.h"
#include "values.h"
#include "var.h"

ts_rsrc_id executor_globals_id = 0;
ts_rsrc_id core_globals_id = 0;

namespace {

// Runs when a thread's executor record is created, so zend_constants is already set from
// zend_constants_table when that thread first reads it.
void executor_globals_ctor(void *record, void ***tsrm_ls) {
  static_cast<zend_executor_globals *>(record)->zend_constants = zend_constants_table(tsrm_ls);
}

void executor_globals_dtor(void *record, void ***tsrm_ls) {
  (void)record;
  // Ties the end of a thread's settings to its executor record; zend_thread_startup makes the
  // matching start call.
  settings_thread_shutdown(tsrm_ls);
}

}  // namespace

void zend_engine_startup(void) {
  tsrm_startup();
  memory_startup();
  values_startup();
  ts_allocate_id(&executor_globals_id, sizeof(zend_executor_globals), executor_globals_ctor,
                 executor_globals_dtor);
  ts_allocate_id(&core_globals_id, sizeof(php_core_globals), nullptr, nullptr);
  objects_startup();
  var_startup();
  // Id 0 asks for the calling thread's whole storage, not one record. The calls below that take
  // tsrm_ls need it.
  void ***tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  ini_parser_startup(tsrm_ls);
  constants_startup(tsrm_ls);
  settings_startup();
  script_startup(tsrm_ls);
}

// Ends the modules first, then undoes zend_engine_startup in exact reverse order, so each
// subsystem shuts down while those started before it are still up.
void zend_engine_shutdown(void) {
  void ***tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  zend_shutdown_modules(tsrm_ls);
  script_shutdown(tsrm_ls);
  settings_shutdown();
  constants_shutdown(tsrm_ls);
  ini_parser_shutdown(tsrm_ls);
  var_shutdown();
  objects_shutdown();
  ts_free_id(core_globals_id);
  ts_free_id(executor_globals_id);
  values_shutdown();
  memory_shutdown();
  tsrm_shutdown();
}

void zend_thread_startup(void ***tsrm_ls) { settings_thread_startup(tsrm_ls); }
