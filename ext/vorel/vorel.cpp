// The module: its entry, lifecycle, settings and script functions.
#include "vorel.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "hash.h"
#include "memory.h"
#include "sapi.h"
#include "settings.h"
#include "values.h"

// Number under which the engine keeps constants that scripts define; the
// per-request constants are registered under it.
#define VOREL_REQUEST_MODULE_NUMBER 2147483647

ts_rsrc_id vorel_globals_id;

// Item name -> persistent value. Written only during module startup, read by
// every request on every thread, destroyed at module shutdown on the startup
// thread.
static HashTable *data_store = NULL;

/* ---- settings and per-thread globals ---- */

static void vorel_globals_ctor(void *record, void ***tsrm_ls) {
  (void)tsrm_ls;
  zend_vorel_globals *g = static_cast<zend_vorel_globals *>(record);
  g->ini_path = NULL;
  g->data_path = NULL;
  g->minit_thread = 0;
  g->per_request_ini = NULL;
  g->enable_cli = 1;
  g->memory_limit = 268435456;
}

static void vorel_globals_dtor(void *record, void ***tsrm_ls) { (void)record, (void)tsrm_ls; }

static ZEND_INI_MH(on_update_per_request_ini) {
  (void)entry, (void)new_value_length, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3;
  switch (stage) {
    case ZEND_INI_STAGE_STARTUP:
    case ZEND_INI_STAGE_ACTIVATE:
      // Nothing is loaded here: the next request startup on this thread does.
      VOREL_G(per_request_ini) = new_value;
      return SUCCESS;
    default:
      return FAILURE;
  }
}

#define VOREL_SETTING(setting, who, handler, field, fallback, shown_by)                    \
  {                                                                                        \
    .module_number = 0, .modifiable = who, .name = setting, .name_length = sizeof(setting), \
    .on_modify = handler, .mh_arg1 = (void *)offsetof(zend_vorel_globals, field),          \
    .mh_arg2 = (void *)&vorel_globals_id, .mh_arg3 = NULL, .value = (char *)fallback,      \
    .value_length = (fallback) ? sizeof(fallback) - 1 : 0, .orig_value = NULL,             \
    .orig_value_length = 0, .orig_modifiable = 0, .modified = 0, .displayer = shown_by     \
  }

// A default of NULL is no value at all.
static const zend_ini_entry vorel_ini_entries[] = {
    VOREL_SETTING("vorel.ini_path", ZEND_INI_SYSTEM, OnUpdateString, ini_path,
                  ZEND_PATH_SEPARATOR_TEXT "vorel", NULL),
    VOREL_SETTING("vorel.data_path", ZEND_INI_SYSTEM, OnUpdateString, data_path, NULL, NULL),
    VOREL_SETTING("vorel.memory_limit", ZEND_INI_SYSTEM, OnUpdateLongGEZero, memory_limit, "256M",
                  NULL),
    VOREL_SETTING("vorel.enable_cli", ZEND_INI_SYSTEM, OnUpdateBool, enable_cli, "1",
                  zend_ini_boolean_displayer_cb),
    {.module_number = 0,
     .modifiable = ZEND_INI_ALL,
     .name = "vorel.per_request_ini",
     .name_length = sizeof("vorel.per_request_ini"),
     .on_modify = on_update_per_request_ini,
     .mh_arg1 = NULL,
     .mh_arg2 = NULL,
     .mh_arg3 = NULL,
     .value = NULL,
     .value_length = 0,
     .orig_value = NULL,
     .orig_value_length = 0,
     .orig_modifiable = 0,
     .modified = 0,
     .displayer = NULL},
    {},
};

/* ---- data store ---- */

// Element destructor of data_store: the engine calls it with the address of
// an item's value pointer.
static void data_store_dtor(void *data) {
  TSRMLS_FETCH();
  (void)tsrm_ls;
  (void)data;
}

/* ---- lifecycle ---- */

static bool is_cli_host() {
  // All four bytes of "cli" count, the terminator included: "cli-server" is
  // another host.
  return strcmp(sapi_module.name, "cli") == 0;
}

static void raise_memory_limit(zend_long host_limit, void ***tsrm_ls) {
  if (VOREL_G(memory_limit) > host_limit) {
    zend_set_memory_limit(static_cast<size_t>(static_cast<intptr_t>(VOREL_G(memory_limit))),
                          tsrm_ls);
  } else {
    VOREL_G(memory_limit) = host_limit;
  }
}

static int vorel_module_startup(int type, int module_number, void ***tsrm_ls) {
  (void)type;
  ts_allocate_id(&vorel_globals_id, sizeof(zend_vorel_globals), vorel_globals_ctor,
                 vorel_globals_dtor);
  zend_register_ini_entries(vorel_ini_entries, module_number, tsrm_ls);

  data_store = static_cast<HashTable *>(malloc(sizeof(HashTable)));
  if (!data_store) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  _zend_hash_init(data_store, 32, NULL, data_store_dtor, 1, tsrm_ls);

  zend_long host_limit = PG(memory_limit);
  raise_memory_limit(host_limit, tsrm_ls);
  if (!is_cli_host() || VOREL_G(enable_cli)) {
    // The loading of constant files and data files comes here.
  }
  zend_set_memory_limit(static_cast<size_t>(static_cast<intptr_t>(host_limit)), tsrm_ls);

  VOREL_G(minit_thread) = static_cast<zend_int>(tsrm_thread_id());
  return SUCCESS;
}

static int vorel_module_shutdown(int type, int module_number, void ***tsrm_ls) {
  (void)type;
  // Only the thread that made data_store destroys it.
  if (static_cast<zend_int>(tsrm_thread_id()) == VOREL_G(minit_thread)) {
    zend_hash_destroy(data_store, tsrm_ls);
    free(data_store);
    data_store = NULL;
  }
  ts_free_id(vorel_globals_id);
  zend_unregister_ini_entries(module_number, tsrm_ls);
  return SUCCESS;
}

static int vorel_request_startup(int type, int module_number, void ***tsrm_ls) {
  (void)type, (void)module_number, (void)tsrm_ls;
  return SUCCESS;
}

static int vorel_request_shutdown(int type, int module_number, void ***tsrm_ls) {
  (void)type, (void)module_number;
  VOREL_G(per_request_ini) = NULL;
  return SUCCESS;
}

/* ---- script functions ---- */

static PHP_FUNCTION(vorel_fetch) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  char *key;
  int key_length;
  zend_bool thaw = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "s|b", &key, &key_length, &thaw) ==
      FAILURE)
    return;
  if (!VOREL_G(enable_cli) && is_cli_host()) {
    zend_error(E_WARNING, "vorel_fetch('%s') is disabled on the cli", key);
    return;
  }
  void *found;
  if (zend_hash_find(data_store, key, key_length + 1, &found, tsrm_ls) == FAILURE) return;
}

static PHP_FUNCTION(vorel_wrap) {
  (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zval *value;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "z", &value) == FAILURE) return;
}

ZEND_BEGIN_ARG_INFO(arginfo_vorel_fetch, 0)
ZEND_ARG_INFO(0, key)
ZEND_ARG_INFO(0, thaw)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_vorel_wrap, 0)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

static const zend_function_entry vorel_functions[] = {
    PHP_FE(vorel_fetch, arginfo_vorel_fetch) PHP_FE(vorel_wrap, arginfo_vorel_wrap) PHP_FE_END};

/* ---- module entry ---- */

static zend_module_entry vorel_module_entry = {
    .size = sizeof(zend_module_entry),
    .zend_api = ZEND_MODULE_API_NO,
    .zend_debug = ZEND_DEBUG,
    .zts = USING_ZTS,
    .ini_entry = NULL,
    .deps = NULL,
    .name = "vorel",
    .functions = vorel_functions,
    .module_startup_func = vorel_module_startup,
    .module_shutdown_func = vorel_module_shutdown,
    .request_startup_func = vorel_request_startup,
    .request_shutdown_func = vorel_request_shutdown,
    .info_func = NULL,
    .version = PHP_VOREL_VERSION,
    .globals_size = 0,
    .globals_id_ptr = NULL,
    .globals_ctor = NULL,
    .globals_dtor = NULL,
    .post_deactivate_func = NULL,
    .module_started = 0,
    .type = 0,
    .handle = NULL,
    .module_number = 0,
    .build_id = ZEND_MODULE_BUILD_ID,
};

extern "C" ZEND_DLEXPORT zend_module_entry *get_module(void) { return &vorel_module_entry; }
