// The module: its entry, lifecycle, settings and script functions.
#include "vorel.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "docref.h"
#include "errors.h"
#include "files.h"
#include "frozenarray.h"
#include "hash.h"
#include "info.h"
#include "ini_parser.h"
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

// What hosts are shown of the store (vorel_host_status): one record per
// stored item, in load order, with copies of its name and path in process
// memory. Written during module startup, freed with the store.
static vorel_item_status *item_records = NULL;
static zend_uint item_record_count = 0;
static zend_uint item_record_room = 0;
static double startup_seconds = 0;

// What one load of a constant file gives every constant it defines.
typedef struct _constant_load_context {
  int module_number;
  const char *file_name;  // the file being parsed, for the redefinition notice
  int kind;          // type chosen by the current entry's key
  int flags;         // CONST_CS, CONST_PERSISTENT, CONST_CT_SUBST
} constant_load_context;

// A loader of scan_directory: nonzero to go on, 0 to stop the scan.
typedef int (*scan_loader)(const char *path, void *context, void ***tsrm_ls);

static int load_constant_file(const char *path, void *context, void ***tsrm_ls);

// A process-memory copy of length bytes and a zero; the process ends when
// there is no memory left.
static char *persistent_strndup(const char *text, zend_uint length) {
  char *copy = zend_strndup(text, length);
  if (!copy) out_of_memory();
  return copy;
}

static constant_load_context per_request_context() {
  constant_load_context context = {VOREL_REQUEST_MODULE_NUMBER, NULL, 0, CONST_CS};
  return context;
}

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
    case ZEND_INI_STAGE_RUNTIME: {
      // A script set it: the file's constants exist from now on, for the
      // rest of this request.
      if (!new_value) return SUCCESS;
      constant_load_context context = per_request_context();
      if (load_constant_file(new_value, &context, tsrm_ls)) return SUCCESS;
      zend_error(E_WARNING, "vorel cannot read %s", new_value);
      return FAILURE;
    }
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
                  PHP_DIR_SEPARATOR_TEXT "vorel", NULL),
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

/* ---- directory scanner ---- */

// Whether the entry's last extension is exactly extension (case counts).
static bool has_extension(const char *name, const char *extension) {
  const char *dot = strrchr(name, '.');
  return dot && strcmp(dot, extension) == 0;
}

static void release_entries(struct dirent **entries, int from, int count) {
  for (int i = from; i < count; i++) free(entries[i]);
  free(entries);
}

// Offers every entry of directory whose last extension matches to loader,
// as directory + separator + name, in byte order of the names. 1 when the
// scan ran to its end (an empty or unreadable directory included), 0 when a
// loader stopped it.
static int scan_directory(const char *directory, const char *extension, scan_loader loader,
                          void *context, void ***tsrm_ls) {
  char path[260];
  memset(path, 0, sizeof path);
  struct dirent **entries = NULL;
  int count = php_scandir(directory, &entries, NULL, php_alphasort);
  if (count <= 0) {
    free(entries);
    return 1;
  }
  // A loader that bails out (the data loader does on corrupt data) leaves
  // through this guard, which releases the rest of the listing first. The
  // entry being offered is kept where the jump cannot lose it.
  volatile int offered = 0;
  jmp_buf *saved_bailout = EG(bailout);
  jmp_buf guard;
  EG(bailout) = &guard;
  if (_setjmp(guard) != 0) {
    EG(bailout) = saved_bailout;
    release_entries(entries, offered, count);
    _zend_bailout(__FILE__, __LINE__);
  }
  for (int i = 0; i < count; i++) {
    offered = i;
    if (has_extension(entries[i]->d_name, extension)) {
      // A longer path is cut to 259 characters; the loader then fails on it.
      ap_php_snprintf(path, sizeof path, "%s%c%s", directory, PHP_DIR_SEPARATOR,
                      entries[i]->d_name);
      if (!loader(path, context, tsrm_ls)) {
        EG(bailout) = saved_bailout;
        release_entries(entries, i, count);
        return 0;
      }
    }
    free(entries[i]);
  }
  EG(bailout) = saved_bailout;
  free(entries);
  return 1;
}

/* ---- constant files ---- */

typedef struct _key_prefix {
  const char *text;
  size_t length;
  int kind;
} key_prefix;

static const key_prefix key_prefixes[] = {
    {"int ", 4, IS_LONG},
    {"str ", 4, IS_STRING},
    {"float ", 6, IS_DOUBLE},
    {"bool ", 5, IS_BOOL},
};

// The type that the key's prefix chooses, 0 when it has none.
static int kind_of_key(const char *key) {
  for (const key_prefix &prefix : key_prefixes)
    if (strncmp(key, prefix.text, prefix.length) == 0) return prefix.kind;
  return 0;
}

static void convert_by_kind(zval *value, int kind) {
  switch (kind) {
    case IS_LONG:
      convert_to_long(value);
      break;
    case IS_DOUBLE:
      convert_to_double(value);
      break;
    case IS_BOOL:
      convert_to_boolean(value);
      break;
    default:
      if (Z_TYPE_P(value) != IS_STRING) _convert_to_string(value);
      break;
  }
}

// Registers one constant of the context's kind. Ownership: the working copy
// is request memory; a persistent constant gets process-memory copies of its
// string and name, and the working copy is destroyed here. A request
// constant's value is the working copy itself. When the engine refuses the
// name it releases what the constant record holds (its name and value).
static void define_constant(const char *name, zval *value, constant_load_context *context,
                            void ***tsrm_ls) {
  bool persistent = (context->flags & CONST_PERSISTENT) != 0;
  zval working = *value;
  zval_copy_ctor(&working);
  convert_by_kind(&working, context->kind);

  zend_constant constant;
  constant.flags = context->flags;
  constant.module_number = context->module_number;
  constant.value = working;
  if (persistent && Z_TYPE(working) == IS_STRING)
    Z_STRVAL(constant.value) =
        persistent_strndup(Z_STRVAL(working), static_cast<zend_uint>(Z_STRLEN(working)));
  size_t name_length = strlen(name);
  constant.name = persistent_strndup(name, static_cast<zend_uint>(name_length));
  constant.name_len = static_cast<zend_uint>(name_length + 1);

  if (zend_register_constant(&constant, tsrm_ls) == FAILURE) {
    // The scanner has passed the entry's line end: its line is the one before.
    php_error_docref0(NULL TSRMLS_CC, E_NOTICE, "Constant '%s' redefined in %s line %d\n", name,
                      context->file_name, zend_ini_scanner_get_lineno(tsrm_ls) - 1);
  }
  if (persistent) zval_dtor(&working);
}

// The parser's callback: one plain entry defines one constant, typed by the
// key's prefix and named by the key's last word.
static void on_constant_entry(zval *key, zval *value, zval *offset, int callback_type, void *arg,
                              void ***tsrm_ls) {
  (void)offset;
  if (callback_type != ZEND_INI_PARSER_ENTRY || !value) return;
  constant_load_context *context = static_cast<constant_load_context *>(arg);
  const char *text = Z_STRVAL_P(key);
  const char *name = text;
  context->kind = kind_of_key(text);
  if (context->kind == 0) {
    if (strchr(text, ' ')) {
      zend_error(E_WARNING, "vorel cannot parse .ini at %s", text);
      return;
    }
    context->kind = IS_STRING;
  } else {
    name = strrchr(text, ' ') + 1;
    if (!*name) return;
  }
  define_constant(name, value, context, tsrm_ls);
}

// Parses one constant file into constants of the context. 1 when the file was
// opened and parsed, whatever the parse found; 0 when it is not a regular
// file or cannot be opened. It reports nothing itself.
static int load_constant_file(const char *path, void *arg, void ***tsrm_ls) {
  constant_load_context *context = static_cast<constant_load_context *>(arg);
  int64_t size = 0;
  FILE *stream = open_regular_file(path, "r", &size);
  if (!stream) return 0;
  zend_file_handle handle;
  memset(&handle, 0, sizeof handle);
  handle.type = ZEND_HANDLE_FP;
  handle.filename = path;
  handle.handle.fp = stream;
  context->file_name = path;
  // The parser consumes the handle and closes the stream.
  zend_parse_ini_file(&handle, 1, ZEND_INI_SCANNER_NORMAL, on_constant_entry, context, tsrm_ls);
  return 1;
}

/* ---- data store ---- */

static void record_item(const char *name, const char *path, const zval *value, uint64_t bytes) {
  if (item_record_count == item_record_room) {
    zend_uint room = item_record_room ? item_record_room * 2 : 32;
    void *grown = realloc(item_records, room * sizeof(vorel_item_status));
    if (!grown) out_of_memory();
    item_records = static_cast<vorel_item_status *>(grown);
    item_record_room = room;
  }
  vorel_item_status *record = &item_records[item_record_count++];
  record->name = persistent_strndup(name, static_cast<zend_uint>(strlen(name)));
  record->source = persistent_strndup(path, static_cast<zend_uint>(strlen(path)));
  record->value = value;
  record->bytes = bytes;
}

static void free_item_records(void) {
  for (zend_uint i = 0; i < item_record_count; i++) {
    free(const_cast<char *>(item_records[i].name));
    free(const_cast<char *>(item_records[i].source));
  }
  free(item_records);
  item_records = NULL;
  item_record_count = item_record_room = 0;
}

// Element destructor of data_store: the engine calls it with the address of
// an item's value pointer.
static void data_store_dtor(void *data) {
  TSRMLS_FETCH();
  destroy_value(static_cast<zval **>(data), COPY_PERSISTENT, tsrm_ls);
}

// The loader of the data scan: stores the file's value under the file's base
// name. 1 to go on with the scan, 0 to stop it.
static int add_data_file(const char *path, void *context, void ***tsrm_ls) {
  (void)context;
  char name[260];
  memset(name, 0, sizeof name);
  if (_access(path, 4) != 0) {
    zend_error(E_WARNING, "vorel cannot read %s", path);
    return 1;
  }
  const char *separator = strrchr(path, PHP_DIR_SEPARATOR);
  if (!separator || !separator[1]) return 0;
  php_strlcpy(name, separator + 1, sizeof name);
  char *dot = strrchr(name, '.');
  if (!dot) return 0;
  *dot = '\0';
  zend_uint length = static_cast<zend_uint>(strlen(name));

  // The guard of this load. Nothing set after _setjmp is read after a jump:
  // the load record, made before, holds what must be undone.
  data_load *load = new_data_load();
  jmp_buf *saved_bailout = EG(bailout);
  jmp_buf guard;
  EG(bailout) = &guard;
  if (_setjmp(guard) != 0) {
    EG(bailout) = saved_bailout;
    free_data_load(load, tsrm_ls);
    zend_error(E_ERROR, "Data corruption in %s, bailing out", path);
    _zend_bailout("ext\\vorel\\vorel", 581);
  }
  uint64_t bytes = 0;
  zval *value = load_data_file(path, load, &bytes, tsrm_ls);
  EG(bailout) = saved_bailout;
  free_data_load(load, tsrm_ls);

  if (value && _zend_hash_add_or_update(data_store, name, length + 1, &value, sizeof(zval *),
                                        NULL, HASH_ADD) != FAILURE) {
    record_item(name, path, value, bytes);
    return 1;
  }
  // A value refused for its name is released before the error.
  destroy_value(&value, COPY_PERSISTENT, tsrm_ls);
  zend_error(E_ERROR, "Unable to add %s to the vorel data hash", path);
  return 0;
}

/* ---- information page ---- */

// Every constant that module startup defined, with its value as text.
static void print_startup_constants(int module_number, void ***tsrm_ls) {
  HashTable *constants = zend_constants_table(tsrm_ls);
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(constants, &pos);
       zend_hash_get_current_data_ex(constants, &data, &pos) == 0;
       zend_hash_move_forward_ex(constants, &pos)) {
    const zend_constant *constant = static_cast<const zend_constant *>(data);
    if (constant->module_number != module_number) continue;
    // A request copy, converted; the constant itself never changes.
    zval text = constant->value;
    zval_copy_ctor(&text);
    if (Z_TYPE(text) != IS_STRING) _convert_to_string(&text);
    php_info_print_table_row(2, constant->name, Z_STRVAL(text));
    zval_dtor(&text);
  }
}

static void vorel_info(zend_module_entry *module, void ***tsrm_ls) {
  php_info_print_table_start();
  if (!VOREL_G(ini_path)) {
    php_info_print_table_header(2, "vorel support", "disabled");
    php_info_print_table_end();
    return;
  }
  php_info_print_table_header(2, "vorel support", "enabled");
  php_info_print_table_row(2, "version", PHP_VOREL_VERSION);
  php_info_print_table_row(2, "ini search path", VOREL_G(ini_path));
  php_info_print_table_row(2, "data search path",
                           VOREL_G(data_path) ? VOREL_G(data_path) : "disabled");
  php_info_print_table_row(2, "substitution mode", "compile time");
  php_info_print_table_row(2, "substitution mode", "runtime");
  char limit[32];
  ap_php_snprintf(limit, 31, "%0.0fM", ldexp(static_cast<double>(VOREL_G(memory_limit)), -20));
  php_info_print_table_row(2, "vorel memory_limit", limit);
  php_info_print_table_end();

  php_info_print_table_start();
  php_info_print_table_header(2, "Constant", "Value");
  print_startup_constants(module->module_number, tsrm_ls);
  php_info_print_table_end();
}

/* ---- lifecycle ---- */

static bool is_cli_host() {
  // All four bytes of "cli" count, the terminator included: "cli-server" is
  // another host.
  return strcmp(sapi_module.name, "cli") == 0;
}

// The loading runs under the larger of the two limits. An engine without a
// limit (a negative one, -1) has the largest of all: it is left as it is,
// and the record keeps the configured value for the information page.
static void raise_memory_limit(long host_limit, void ***tsrm_ls) {
  if (host_limit < 0) return;
  if (VOREL_G(memory_limit) > host_limit) {
    zend_set_memory_limit(static_cast<size_t>(static_cast<intptr_t>(VOREL_G(memory_limit))));
  } else {
    VOREL_G(memory_limit) = host_limit;
  }
}

static int vorel_module_startup(int type, int module_number, void ***tsrm_ls) {
  (void)type;
  auto started = std::chrono::steady_clock::now();
  zend_register_ini_entries(vorel_ini_entries, module_number, tsrm_ls);
  // Recorded before the loading rather than after it, so that a startup
  // that a bailout ended is still cleaned up by shutdown on this thread.
  VOREL_G(minit_thread) = static_cast<int>(tsrm_thread_id());

  data_store = static_cast<HashTable *>(malloc(sizeof(HashTable)));
  if (!data_store) out_of_memory();
  _zend_hash_init(data_store, 32, NULL, data_store_dtor, 1);

  constant_load_context context = {module_number, NULL, 0,
                                   CONST_CS | CONST_PERSISTENT | CONST_CT_SUBST};
  long host_limit = PG(memory_limit);
  raise_memory_limit(host_limit, tsrm_ls);
  // A bailout out of the loading (corrupt data) still puts the engine's
  // limit back before it goes on to the engine's guard.
  jmp_buf *saved_bailout = EG(bailout);
  jmp_buf guard;
  EG(bailout) = &guard;
  if (_setjmp(guard) != 0) {
    EG(bailout) = saved_bailout;
    zend_set_memory_limit(static_cast<size_t>(static_cast<intptr_t>(host_limit)));
    _zend_bailout(__FILE__, __LINE__);
  }
  if (!is_cli_host() || VOREL_G(enable_cli)) {
    // A scan that a loader stopped does not keep the other from running.
    if (VOREL_G(ini_path))
      scan_directory(VOREL_G(ini_path), ".ini", load_constant_file, &context, tsrm_ls);
    if (VOREL_G(data_path))
      scan_directory(VOREL_G(data_path), ".data", add_data_file, &context, tsrm_ls);
  }
  EG(bailout) = saved_bailout;
  zend_set_memory_limit(static_cast<size_t>(static_cast<intptr_t>(host_limit)));

  register_frozen_array_class(tsrm_ls);
  startup_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return SUCCESS;
}

static int vorel_module_shutdown(int type, int module_number, void ***tsrm_ls) {
  (void)type;
  // Only the thread that made data_store destroys it.
  if (static_cast<int>(tsrm_thread_id()) == VOREL_G(minit_thread)) {
    zend_hash_destroy(data_store);
    free(data_store);
    data_store = NULL;
    free_item_records();
  }
  zend_unregister_ini_entries(module_number, tsrm_ls);
  return SUCCESS;
}

static int vorel_request_startup(int type, int module_number, void ***tsrm_ls) {
  (void)type, (void)module_number;
  // No host check here: the per-request file is loaded under the
  // command-line host too.
  const char *path = VOREL_G(per_request_ini);
  constant_load_context context = per_request_context();
  if (path && !load_constant_file(path, &context, tsrm_ls))
    zend_error(E_WARNING, "vorel cannot read %s", path);
  return SUCCESS;
}

static int vorel_request_shutdown(int type, int module_number, void ***tsrm_ls) {
  (void)type, (void)module_number;
  VOREL_G(per_request_ini) = NULL;
  return SUCCESS;
}

/* ---- script functions ---- */

// Moves the fresh value result into the return value: its payload and type
// go over, the return value's own count and reference flag stay. The emptied
// record is freed at once: nothing else holds it, even when it carries the
// stored value's higher count.
static void move_to_return_value(zval *result, zval *return_value) {
  return_value->value = result->value;
  Z_TYPE_P(return_value) = Z_TYPE_P(result);
  Z_TYPE_P(result) = IS_NULL;
  Z_SET_REFCOUNT_P(result, 1);
  zval_ptr_dtor(&result);
}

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
  if (zend_hash_find(data_store, key, key_length + 1, &found) == FAILURE) return;
  const zval *stored = *static_cast<zval **>(found);
  // Without thaw nothing of a stored array is copied: the script gets a
  // view, made right in the return value.
  if (thaw)
    move_to_return_value(copy_value(stored, COPY_REQUEST, NULL, tsrm_ls), return_value);
  else
    wrap_value_into(return_value, stored, tsrm_ls);
}

static PHP_FUNCTION(vorel_wrap) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zval *value;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "z", &value) == FAILURE) return;
  // The type code is compared whole, not masked.
  if (Z_TYPE_P(value) == IS_OBJECT) {
    zend_error(E_ERROR, "Object is not a valid frozen array data type");
    _zend_bailout("ext\\vorel\\vorel", 872);
  }
  if (Z_TYPE_P(value) == IS_ARRAY) {
    move_to_return_value(wrap_value_owned(value, tsrm_ls), return_value);
    return;
  }
  Z_TYPE_P(return_value) = IS_NULL;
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
    .info_func = vorel_info,
    .version = PHP_VOREL_VERSION,
    // The engine makes every thread's record before module startup and
    // frees them after module shutdown.
    .globals_size = sizeof(zend_vorel_globals),
    .globals_id_ptr = &vorel_globals_id,
    .globals_ctor = vorel_globals_ctor,
    .globals_dtor = vorel_globals_dtor,
    .post_deactivate_func = NULL,
    .module_started = 0,
    .type = 0,
    .handle = NULL,
    .module_number = 0,
    .build_id = ZEND_MODULE_BUILD_ID,
};

extern "C" ZEND_DLEXPORT zend_module_entry *get_module(void) { return &vorel_module_entry; }

/* ---- status for hosts ---- */

// The store's own table: its record, its slots and its elements (each with
// its key inline and the value pointer in place).
static uint64_t store_table_bytes(void) {
  if (!data_store) return 0;
  uint64_t bytes = sizeof(HashTable);
  if (data_store->arBuckets) bytes += sizeof(Bucket *) * uint64_t(data_store->nTableSize);
  for (const Bucket *p = data_store->pListHead; p; p = p->pListNext)
    bytes += sizeof(Bucket) + p->nKeyLength;
  return bytes;
}

extern "C" ZEND_DLEXPORT void vorel_host_status(vorel_status *status) {
  status->items = item_records;
  status->item_count = item_record_count;
  status->store_bytes = store_table_bytes();
  for (zend_uint i = 0; i < item_record_count; i++) status->store_bytes += item_records[i].bytes;
  status->startup_seconds = startup_seconds;
}
