// Modules: loading a module's shared library, checking that it was built for
// this engine, and running its lifecycle callbacks.
//
// A module library exports get_module, which returns its module entry. The
// engine refuses an entry whose API number or thread-safety mark differs from
// its own, gives each accepted module a number (from 1, in load order),
// registers its functions and calls, in order: module startup once, request
// startup and request shutdown around every request on whatever thread
// serves it, module shutdown once (in the reverse order of loading).
//
// Module globals: an entry with a globals_size gets its per-thread record
// kind from registration (ts_allocate_id with the entry's size, constructor
// and destructor, the id stored through globals_id_ptr), before module
// startup; every thread has its own record, made by the constructor when the
// thread joins and destroyed when it leaves. Module shutdown is followed by
// ts_free_id, which runs the destructor for every thread's record.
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

// The rows of a module entry that every module fills alike.
#define STANDARD_MODULE_HEADER_EX sizeof(zend_module_entry), ZEND_MODULE_API_NO, ZEND_DEBUG, USING_ZTS
#define STANDARD_MODULE_HEADER STANDARD_MODULE_HEADER_EX, NULL, NULL
#define STANDARD_MODULE_PROPERTIES_EX 0, 0, NULL, 0, ZEND_MODULE_BUILD_ID
#define NO_MODULE_GLOBALS 0, NULL, NULL, NULL
#define NO_POST_DEACTIVATE_FUNC NULL
#define STANDARD_MODULE_PROPERTIES NO_MODULE_GLOBALS, NO_POST_DEACTIVATE_FUNC, STANDARD_MODULE_PROPERTIES_EX

// Lifecycle callbacks by the engine's naming: zm_startup_NAME and so on.
#define INIT_FUNC_ARGS int type, int module_number TSRMLS_DC
#define INIT_FUNC_ARGS_PASSTHRU type, module_number TSRMLS_CC
#define SHUTDOWN_FUNC_ARGS int type, int module_number TSRMLS_DC
#define SHUTDOWN_FUNC_ARGS_PASSTHRU type, module_number TSRMLS_CC
#define ZEND_MODULE_INFO_FUNC_ARGS zend_module_entry *zend_module TSRMLS_DC
#define ZEND_MODULE_INFO_FUNC_ARGS_PASSTHRU zend_module TSRMLS_CC

#define ZEND_MODULE_STARTUP_N(module) zm_startup_##module
#define ZEND_MODULE_SHUTDOWN_N(module) zm_shutdown_##module
#define ZEND_MODULE_ACTIVATE_N(module) zm_activate_##module
#define ZEND_MODULE_DEACTIVATE_N(module) zm_deactivate_##module
#define ZEND_MODULE_INFO_N(module) zm_info_##module
#define ZEND_MODULE_GLOBALS_CTOR_N(module) zm_globals_ctor_##module
#define ZEND_MODULE_GLOBALS_DTOR_N(module) zm_globals_dtor_##module

#define ZEND_MODULE_STARTUP_D(module) int ZEND_MODULE_STARTUP_N(module)(INIT_FUNC_ARGS)
#define ZEND_MODULE_SHUTDOWN_D(module) int ZEND_MODULE_SHUTDOWN_N(module)(SHUTDOWN_FUNC_ARGS)
#define ZEND_MODULE_ACTIVATE_D(module) int ZEND_MODULE_ACTIVATE_N(module)(INIT_FUNC_ARGS)
#define ZEND_MODULE_DEACTIVATE_D(module) int ZEND_MODULE_DEACTIVATE_N(module)(SHUTDOWN_FUNC_ARGS)
#define ZEND_MODULE_INFO_D(module) void ZEND_MODULE_INFO_N(module)(ZEND_MODULE_INFO_FUNC_ARGS)
#define ZEND_MODULE_GLOBALS_CTOR_D(module) \
  void ZEND_MODULE_GLOBALS_CTOR_N(module)(zend_##module##_globals * module##_globals TSRMLS_DC)
#define ZEND_MODULE_GLOBALS_DTOR_D(module) \
  void ZEND_MODULE_GLOBALS_DTOR_N(module)(zend_##module##_globals * module##_globals TSRMLS_DC)

#define ZEND_MINIT ZEND_MODULE_STARTUP_N
#define ZEND_MSHUTDOWN ZEND_MODULE_SHUTDOWN_N
#define ZEND_RINIT ZEND_MODULE_ACTIVATE_N
#define ZEND_RSHUTDOWN ZEND_MODULE_DEACTIVATE_N
#define ZEND_MINFO ZEND_MODULE_INFO_N
// The globals callbacks as the entry's slots take them (void *record).
#define ZEND_GINIT(module) ((void (*)(void *TSRMLS_DC))(ZEND_MODULE_GLOBALS_CTOR_N(module)))
#define ZEND_GSHUTDOWN(module) ((void (*)(void *TSRMLS_DC))(ZEND_MODULE_GLOBALS_DTOR_N(module)))

#define ZEND_MINIT_FUNCTION ZEND_MODULE_STARTUP_D
#define ZEND_MSHUTDOWN_FUNCTION ZEND_MODULE_SHUTDOWN_D
#define ZEND_RINIT_FUNCTION ZEND_MODULE_ACTIVATE_D
#define ZEND_RSHUTDOWN_FUNCTION ZEND_MODULE_DEACTIVATE_D
#define ZEND_MINFO_FUNCTION ZEND_MODULE_INFO_D
#define ZEND_GINIT_FUNCTION ZEND_MODULE_GLOBALS_CTOR_D
#define ZEND_GSHUTDOWN_FUNCTION ZEND_MODULE_GLOBALS_DTOR_D

#define PHP_MINIT ZEND_MINIT
#define PHP_MSHUTDOWN ZEND_MSHUTDOWN
#define PHP_RINIT ZEND_RINIT
#define PHP_RSHUTDOWN ZEND_RSHUTDOWN
#define PHP_MINFO ZEND_MINFO
#define PHP_GINIT ZEND_GINIT
#define PHP_GSHUTDOWN ZEND_GSHUTDOWN
#define PHP_MINIT_FUNCTION ZEND_MINIT_FUNCTION
#define PHP_MSHUTDOWN_FUNCTION ZEND_MSHUTDOWN_FUNCTION
#define PHP_RINIT_FUNCTION ZEND_RINIT_FUNCTION
#define PHP_RSHUTDOWN_FUNCTION ZEND_RSHUTDOWN_FUNCTION
#define PHP_MINFO_FUNCTION ZEND_MINFO_FUNCTION
#define PHP_GINIT_FUNCTION ZEND_GINIT_FUNCTION
#define PHP_GSHUTDOWN_FUNCTION ZEND_GSHUTDOWN_FUNCTION

// Module globals of the thread-safe build: a record type, the id of its
// per-thread kind, and the entry's rows that name both.
#define ZEND_BEGIN_MODULE_GLOBALS(module_name) typedef struct _zend_##module_name##_globals {
#define ZEND_END_MODULE_GLOBALS(module_name) \
  }                                          \
  zend_##module_name##_globals;
#define ZEND_DECLARE_MODULE_GLOBALS(module_name) ts_rsrc_id module_name##_globals_id;
#define ZEND_EXTERN_MODULE_GLOBALS(module_name) extern ts_rsrc_id module_name##_globals_id;
#define ZEND_INIT_MODULE_GLOBALS(module_name, globals_ctor, globals_dtor)                   \
  ts_allocate_id(&module_name##_globals_id, sizeof(zend_##module_name##_globals),           \
                 (ts_allocate_ctor)(globals_ctor), (ts_allocate_dtor)(globals_dtor));
#define ZEND_MODULE_GLOBALS(module_name) \
  sizeof(zend_##module_name##_globals), &module_name##_globals_id
#define PHP_MODULE_GLOBALS ZEND_MODULE_GLOBALS

// The library's one export: get_module, returning NAME_module_entry.
#define ZEND_GET_MODULE(name)                                                       \
  BEGIN_EXTERN_C()                                                                  \
  ZEND_DLEXPORT zend_module_entry *get_module(void) { return &name##_module_entry; } \
  END_EXTERN_C()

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
