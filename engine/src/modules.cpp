// Modules: loading, checking and the lifecycle calls.
#include "modules.h"

#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "errors.h"
#include "memory.h"
#include "memory_internal.h"

namespace {

// Process-wide, in load order; changed only while no request runs.
std::vector<zend_module_entry *> modules;
// Incremented before use, so the first module gets 1 and the second 2. zend_shutdown_modules sets
// it back to 0, and numbering then starts at 1 again.
int last_module_number = 0;

// Returns NULL on failure, with the reason in error, cut to error_size by snprintf.
void *open_library(const char *path, char *error, size_t error_size) {
#ifdef _WIN32
  HMODULE handle = LoadLibraryA(path);
  if (!handle) snprintf(error, error_size, "Unable to load module '%s': error %lu", path, GetLastError());
  return reinterpret_cast<void *>(handle);
#else
  // RTLD_NOW makes a missing symbol fail here, where it can be reported, rather than at the first
  // call. RTLD_LOCAL keeps one module's symbols, such as its get_module, from resolving references
  // in libraries loaded later.
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) snprintf(error, error_size, "Unable to load module '%s': %s", path, dlerror());
  return handle;
#endif
}

void *find_symbol(void *handle, const char *name) {
#ifdef _WIN32
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
  return dlsym(handle, name);
#endif
}

void close_library(void *handle) {
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(handle));
#else
  dlclose(handle);
#endif
}

// Why the engine cannot take this entry, or NULL when it can.
bool check_module(const zend_module_entry *module, char *error, size_t error_size) {
  const char *name = module->name ? module->name : "(unnamed)";
  // Tested before zts and build_id, so those two fields are read only from an entry whose API
  // number matches.
  if (module->zend_api != ZEND_MODULE_API_NO) {
    snprintf(error, error_size,
             "Module '%s' was built for module API %u, but this engine has module API %d; "
             "these must match",
             name, module->zend_api, ZEND_MODULE_API_NO);
    return false;
  }
  if (module->zts != USING_ZTS) {
    snprintf(error, error_size,
             "Module '%s' was built without thread safety, but this engine is thread-safe", name);
    return false;
  }
  // An entry without a build id skips this test.
  if (module->build_id && strcmp(module->build_id, ZEND_MODULE_BUILD_ID) != 0) {
    snprintf(error, error_size, "Module '%s' was built as %s, but this engine is %s", name,
             module->build_id, ZEND_MODULE_BUILD_ID);
    return false;
  }
  if (zend_find_module(name)) {
    snprintf(error, error_size, "Module '%s' is already loaded", name);
    return false;
  }
  return true;
}

}  // namespace

// Registers without starting: zend_startup_modules makes the startup call later. On refusal it
// returns nullptr with the reason in error, and the module is not in the list.
zend_module_entry *zend_register_module(zend_module_entry *module, char *error,
                                        size_t error_size, void ***tsrm_ls) {
  if (!check_module(module, error, error_size)) return nullptr;
  // Done before the steps below, so a refusal here has allotted no globals id and used up no
  // module number.
  if (zend_register_functions(module->functions, module, tsrm_ls) != SUCCESS) {
    snprintf(error, error_size, "Module '%s' declares a function that already exists",
             module->name);
    return nullptr;
  }
  // The module's per-thread globals exist from here on, on every thread,
  // before its startup runs.
  if (module->globals_size && module->globals_id_ptr)
    ts_allocate_id(module->globals_id_ptr, module->globals_size, module->globals_ctor,
                   module->globals_dtor);
  module->module_number = ++last_module_number;
  module->type = MODULE_PERSISTENT;
  module->module_started = 0;
  modules.push_back(module);
  return module;
}

// Once the library is open, each failure path closes it. On success the entry keeps the handle
// until zend_shutdown_modules closes it.
zend_module_entry *zend_load_module(const char *path, char *error, size_t error_size,
                                    void ***tsrm_ls) {
  void *handle = open_library(path, error, error_size);
  if (!handle) return nullptr;
  auto get_module = reinterpret_cast<zend_get_module_func>(find_symbol(handle, "get_module"));
  if (!get_module) {
    snprintf(error, error_size, "Invalid module '%s': it does not export get_module", path);
    close_library(handle);
    return nullptr;
  }
  zend_module_entry *module = get_module();
  if (!module) {
    snprintf(error, error_size, "Invalid module '%s': get_module returned no module entry", path);
    close_library(handle);
    return nullptr;
  }
  // A refusal has already put its text into error, so only the library is left to release.
  module = zend_register_module(module, error, error_size, tsrm_ls);
  if (!module) {
    close_library(handle);
    return nullptr;
  }
  module->handle = handle;
  return module;
}

// One module's failure does not stop the rest: the loop goes on and the result is FAILURE if any
// startup failed. Modules already marked as started are not started again by a second call.
int zend_startup_modules(void ***tsrm_ls) {
  int result = SUCCESS;
  for (zend_module_entry *module : modules) {
    // A module without a startup function still has to be marked, because its request and shutdown
    // functions run only when module_started is set.
    if (module->module_started || !module->module_startup_func) {
      module->module_started = 1;
      continue;
    }
    int status = FAILURE;
    bool returned = guarded(tsrm_ls, [&] {
      status = module->module_startup_func(MODULE_PERSISTENT, module->module_number, tsrm_ls);
    });
    // What a module's startup loaded and freed (decoded data, say) goes back
    // to the system rather than staying resident until the first request.
    memory_release_free(tsrm_ls);
    if (!returned) {
      // A bailout ended the startup half-way: the module's shutdown still
      // runs, so that it can release what it had made.
      module->module_started = 1;
      result = FAILURE;
      continue;
    }
    // module_started stays 0 here, unlike after a bailout, so the module gets no request calls and
    // no shutdown call.
    if (status != SUCCESS) {
      zend_error(E_CORE_ERROR, "Unable to start %s module", module->name);
      result = FAILURE;
      continue;
    }
    module->module_started = 1;
  }
  return result;
}

// Takes modules from the back, so A, B, C loaded in that order shut down as C, B, A. Each is off
// the list before its shutdown function runs, so zend_find_module no longer finds it.
void zend_shutdown_modules(void ***tsrm_ls) {
  while (!modules.empty()) {
    zend_module_entry *module = modules.back();
    modules.pop_back();
    if (module->module_started && module->module_shutdown_func)
      module->module_shutdown_func(MODULE_PERSISTENT, module->module_number, tsrm_ls);
    module->module_started = 0;
    // Every thread's record of the module's globals goes, each through the
    // module's destructor.
    if (module->globals_size && module->globals_id_ptr && *module->globals_id_ptr) {
      // Must come before close_library, since the globals' destructor may be code inside that
      // library. Clearing the id afterwards keeps it from being freed twice.
      ts_free_id(*module->globals_id_ptr);
      *module->globals_id_ptr = 0;
    }
    zend_unregister_functions(module, tsrm_ls);
    // The entry itself may lie in the library's memory, so the handle is copied out and cleared
    // first; module must not be touched after the close.
    void *handle = module->handle;
    module->handle = nullptr;
    if (handle) close_library(handle);
  }
  last_module_number = 0;
}

void zend_activate_modules(void ***tsrm_ls) {
  for (zend_module_entry *module : modules)
    if (module->module_started && module->request_startup_func)
      module->request_startup_func(MODULE_PERSISTENT, module->module_number, tsrm_ls);
}

// Runs in reverse load order, the opposite of zend_activate_modules.
void zend_deactivate_modules(void ***tsrm_ls) {
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    zend_module_entry *module = *it;
    if (!module->module_started || !module->request_shutdown_func) continue;
    // A fatal report in one module's request shutdown must not skip the
    // others.
    guarded(tsrm_ls, [&] {
      module->request_shutdown_func(MODULE_PERSISTENT, module->module_number, tsrm_ls);
    });
  }
}

// The match is exact, including case. Entries without a name are skipped, and nullptr means no
// match.
zend_module_entry *zend_find_module(const char *name) {
  for (zend_module_entry *module : modules)
    if (module->name && strcmp(module->name, name) == 0) return module;
  return nullptr;
}

zend_module_entry **zend_modules(int *count) {
  *count = static_cast<int>(modules.size());
  // This is the list's own array, not a copy: registering or shutting down modules can make the
  // pointer stale. With a count of 0 it must not be dereferenced.
  return modules.data();
}
