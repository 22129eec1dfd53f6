// Modules: loading a module's shared library, checking that it was built for
// this engine, and running its lifecycle callbacks.
//
// A module library exports get_module, which returns its module entry. The
// engine refuses an entry whose API number or thread-safety mark differs from
// its own, gives each accepted module a number (from 1, in load order),
// registers its functions and calls, in order: module startup once, request
// startup and request shutdown around every request on whatever thread
// serves it, module shutdown once (in the reverse order of loading).
#pragma once

#include "functions.h"
#include "settings.h"

#define ZEND_MODULE_API_NO 20121212
#define ZEND_DEBUG 0
#define USING_ZTS 1
#define ZEND_MODULE_BUILD_ID "API20121212,TS"

#define MODULE_PERSISTENT 1
#define MODULE_TEMPORARY 2

typedef struct _zend_module_dep zend_module_dep;

struct _zend_module_entry {
  unsigned short size;
  unsigned int zend_api;
  unsigned char zend_debug;
  unsigned char zts;
  const zend_ini_entry *ini_entry;
  const zend_module_dep *deps;
  const char *name;
  const zend_function_entry *functions;
  int (*module_startup_func)(int type, int module_number, void ***tsrm_ls);
  int (*module_shutdown_func)(int type, int module_number, void ***tsrm_ls);
  int (*request_startup_func)(int type, int module_number, void ***tsrm_ls);
  int (*request_shutdown_func)(int type, int module_number, void ***tsrm_ls);
  void (*info_func)(zend_module_entry *zend_module, void ***tsrm_ls);
  const char *version;
  size_t globals_size;
  ts_rsrc_id *globals_id_ptr;
  void (*globals_ctor)(void *global, void ***tsrm_ls);
  void (*globals_dtor)(void *global, void ***tsrm_ls);
  int (*post_deactivate_func)(void);
  int module_started;
  unsigned char type;
  void *handle;
  int module_number;
  const char *build_id;
};

#define STANDARD_MODULE_HEADER_EX sizeof(zend_module_entry), ZEND_MODULE_API_NO, ZEND_DEBUG, USING_ZTS
#define STANDARD_MODULE_PROPERTIES_EX 0, 0, NULL, 0, ZEND_MODULE_BUILD_ID

typedef zend_module_entry *(*zend_get_module_func)(void);

BEGIN_EXTERN_C()

// Loads the library at path and registers its module. NULL on failure, with
// the reason in error (at most error_size bytes); nothing stays loaded then.
ZEND_API zend_module_entry *zend_load_module(const char *path, char *error, size_t error_size,
                                             void ***tsrm_ls);
// Registers a module entry that is already in memory (a module linked into
// the host). NULL, with the reason, when the engine refuses it.
ZEND_API zend_module_entry *zend_register_module(zend_module_entry *module, char *error,
                                                 size_t error_size, void ***tsrm_ls);

// Module startup of every registered module not started yet, in load order,
// each under a bailout guard. -1 when one failed or bailed out; a module
// whose startup bailed out is still shut down later, to release what it made.
ZEND_API int zend_startup_modules(void ***tsrm_ls);
// Module shutdown of every started module, in reverse order, then their
// functions are removed and their libraries unloaded.
ZEND_API void zend_shutdown_modules(void ***tsrm_ls);

// Request startup and shutdown of every started module. They run the
// module callbacks only; the host's request calls them (see sapi.h).
ZEND_API void zend_activate_modules(void ***tsrm_ls);
ZEND_API void zend_deactivate_modules(void ***tsrm_ls);

// The registered module of that name, or NULL.
ZEND_API zend_module_entry *zend_find_module(const char *name);
// Every registered module in load order: count through *count.
ZEND_API zend_module_entry **zend_modules(int *count);

END_EXTERN_C()
