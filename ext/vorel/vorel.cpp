// The module: its entry, lifecycle, settings and script functions.
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "vorel.h"

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef PHP_WIN32
#include <io.h>
#include <malloc.h>
#else
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>

#include "frozenarray.h"

extern "C" {
#include "SAPI.h"
#include "ext/standard/info.h"
#include "main/php_scandir.h"
#include "php_ini.h"
#include "zend_globals_macros.h"
#include "zend_ini_scanner.h"
}

// Number under which the engine keeps constants that scripts define; the
// per-request constants are registered under it.
#define VOREL_REQUEST_MODULE_NUMBER 2147483647

// The folder of constant files when none is configured: "vorel" at the root.
#ifdef PHP_WIN32
#define VOREL_DEFAULT_INI_PATH "\\vorel"
#else
#define VOREL_DEFAULT_INI_PATH "/vorel"
#endif

ZEND_DECLARE_MODULE_GLOBALS(vorel)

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
// Likewise one record per constant file that module startup loaded.
static vorel_file_status *constant_file_records = NULL;
static zend_uint constant_file_count = 0;
static zend_uint constant_file_room = 0;
static double startup_seconds = 0;

// What one load of a constant file gives every constant it defines.
typedef struct _constant_load_context {
  int module_number;
  const char *file_name;  // the file being parsed, for the redefinition notice
  int kind;               // type chosen by the current entry's key
  int flags;              // CONST_CS, CONST_PERSISTENT, CONST_CT_SUBST
} constant_load_context;

// A loader of scan_directory: nonzero to go on, 0 to stop the scan.
typedef int (*scan_loader)(const char *path, void *context TSRMLS_DC);

static int load_constant_file(const char *path, void *context TSRMLS_DC);
static void record_constant_file(const char *path);

// A process-memory copy of length bytes and a zero; the process ends when
// there is no memory left.
static char *persistent_strndup(const char *text, size_t length) {
  char *copy = zend_strndup(text, length);
  if (!copy) out_of_memory();
  return copy;
}

static constant_load_context per_request_context() {
  constant_load_context context = {VOREL_REQUEST_MODULE_NUMBER, NULL, 0, CONST_CS};
  return context;
}

/* ---- settings and per-thread globals ---- */

static PHP_GINIT_FUNCTION(vorel) {
  vorel_globals->ini_path = NULL;
  vorel_globals->data_path = NULL;
  vorel_globals->minit_thread = 0;
  vorel_globals->per_request_ini = NULL;
  vorel_globals->enable_cli = 1;
  vorel_globals->memory_limit = 268435456;
}

static ZEND_INI_MH(on_update_per_request_ini) {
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
      if (load_constant_file(new_value, &context TSRMLS_CC)) return SUCCESS;
      zend_error(E_WARNING, "vorel cannot read %s", new_value);
      return FAILURE;
    }
    default:
      return FAILURE;
  }
}

// A default of NULL is no value at all.
PHP_INI_BEGIN()
  STD_PHP_INI_ENTRY("vorel.ini_path", VOREL_DEFAULT_INI_PATH, PHP_INI_SYSTEM, OnUpdateString,
                    ini_path, zend_vorel_globals, vorel_globals)
  STD_PHP_INI_ENTRY("vorel.data_path", NULL, PHP_INI_SYSTEM, OnUpdateString, data_path,
                    zend_vorel_globals, vorel_globals)
  STD_PHP_INI_ENTRY("vorel.memory_limit", "256M", PHP_INI_SYSTEM, OnUpdateLongGEZero,
                    memory_limit, zend_vorel_globals, vorel_globals)
  STD_PHP_INI_BOOLEAN("vorel.enable_cli", "1", PHP_INI_SYSTEM, OnUpdateBool, enable_cli,
                      zend_vorel_globals, vorel_globals)
  PHP_INI_ENTRY("vorel.per_request_ini", NULL, PHP_INI_ALL, on_update_per_request_ini)
PHP_INI_END()

/* ---- directory scanner ---- */

bool has_extension(const char *name, const char *extension) {
  const char *dot = strrchr(name, '.');
  return dot && strcmp(dot, extension) == 0;
}

bool scan_path(const char *directory, const char *name, char *path, size_t size) {
  int length = snprintf(path, size, "%s%c%s", directory, PHP_DIR_SEPARATOR, name);
  return length < 0 || static_cast<size_t>(length) >= size;
}

static void release_entries(struct dirent **entries, int count) {
  for (int i = 0; i < count; i++) free(entries[i]);
  free(entries);
}

// Offers the entries of the listing to loader, each whose last extension
// matches, as directory + separator + name. 1 when the listing ran to its
// end, 0 when a loader stopped it.
static int offer_entries(const char *directory, struct dirent **entries, int count,
                         const char *extension, scan_loader loader, void *context TSRMLS_DC) {
  char path[260];
  for (int i = 0; i < count; i++) {
    const char *name = entries[i]->d_name;
    if (!has_extension(name, extension)) continue;
    scan_path(directory, name, path, sizeof path);
    if (!loader(path, context TSRMLS_CC)) return 0;
  }
  return 1;
}

// Offers every entry of directory whose last extension matches to loader,
// in byte order of the names. 1 when the scan ran to its end (an empty or
// unreadable directory included), 0 when a loader stopped it. The listing
// is released on every way out, a loader's bailout (the data loader bails
// out on corrupt data) included.
static int scan_directory(const char *directory, const char *extension, scan_loader loader,
                          void *context TSRMLS_DC) {
  struct dirent **entries = NULL;
  int count = php_scandir(directory, &entries, NULL, php_alphasort);
  if (count <= 0) {
    free(entries);
    return 1;
  }
  int finished = 1;
  zend_try {
    finished = offer_entries(directory, entries, count, extension, loader, context TSRMLS_CC);
  } zend_catch {
    release_entries(entries, count);
    zend_bailout();
  } zend_end_try();
  release_entries(entries, count);
  return finished;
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

int kind_of_key(const char *key) {
  for (const key_prefix &prefix : key_prefixes)
    if (strncmp(key, prefix.text, prefix.length) == 0) return prefix.kind;
  return 0;
}

constant_key read_constant_key(const char *key, int *kind, const char **name) {
  *name = key;
  *kind = kind_of_key(key);
  if (*kind == 0) {
    if (strchr(key, ' ')) return KEY_UNPARSABLE;
    *kind = IS_STRING;
    return KEY_NAMES_CONSTANT;
  }
  *name = strrchr(key, ' ') + 1;
  return **name ? KEY_NAMES_CONSTANT : KEY_WITHOUT_NAME;
}

void convert_by_kind(zval *value, int kind) {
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
      if (Z_TYPE_P(value) != IS_STRING) convert_to_string(value);
      break;
  }
}

// Registers one constant of the context's kind. Ownership: the working copy
// is request memory; a persistent constant gets process-memory copies of its
// string and name, and the working copy is destroyed here. A request
// constant's value is the working copy itself. The constant's name is the
// engine's from then on, refused or not; a refused persistent constant's
// string is freed here.
static void define_constant(const char *name, zval *value,
                            constant_load_context *context TSRMLS_DC) {
  bool persistent = (context->flags & CONST_PERSISTENT) != 0;
  zval working = *value;
  zval_copy_ctor(&working);
  convert_by_kind(&working, context->kind);

  zend_constant constant;
  constant.flags = context->flags;
  constant.module_number = context->module_number;
  constant.value = working;
  bool own_text = persistent && Z_TYPE(working) == IS_STRING;
  if (own_text)
    Z_STRVAL(constant.value) = persistent_strndup(Z_STRVAL(working), Z_STRLEN(working));
  size_t name_length = strlen(name);
  constant.name = persistent_strndup(name, name_length);
  constant.name_len = static_cast<zend_uint>(name_length + 1);

  if (zend_register_constant(&constant TSRMLS_CC) == FAILURE) {
    if (own_text) free(Z_STRVAL(constant.value));
    // The scanner has passed the entry's line end: its line is the one before.
    php_error_docref(NULL TSRMLS_CC, E_NOTICE, "Constant '%s' redefined in %s line %d\n", name,
                     context->file_name, INI_SCNG(lineno) - 1);
  }
  if (persistent) zval_dtor(&working);
}

// The parser's callback: one plain entry defines one constant, typed by the
// key's prefix and named by the key's last word.
static void on_constant_entry(zval *key, zval *value, zval *offset, int callback_type,
                              void *arg TSRMLS_DC) {
  if (callback_type != ZEND_INI_PARSER_ENTRY || !value) return;
  constant_load_context *context = static_cast<constant_load_context *>(arg);
  const char *name;
  switch (read_constant_key(Z_STRVAL_P(key), &context->kind, &name)) {
    case KEY_NAMES_CONSTANT:
      define_constant(name, value, context TSRMLS_CC);
      break;
    case KEY_UNPARSABLE:
      zend_error(E_WARNING, "vorel cannot parse .ini at %s", Z_STRVAL_P(key));
      break;
    case KEY_WITHOUT_NAME:
      break;
  }
}

// Parses one constant file into constants of the context. 1 when the file was
// opened and parsed, whatever the parse found; 0 when it is not a regular
// file or cannot be opened. It reports nothing itself.
static int load_constant_file(const char *path, void *arg TSRMLS_DC) {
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
  if (context->flags & CONST_PERSISTENT) record_constant_file(path);
  // The parser consumes the handle and closes the stream.
  zend_parse_ini_file(&handle, 1, ZEND_INI_SCANNER_NORMAL, on_constant_entry, context TSRMLS_CC);
  return 1;
}

/* ---- data store ---- */

// Room for one more record of size bytes in *records (process memory); the
// process ends when there is none.
static void *next_record(void **records, zend_uint *count, zend_uint *room, size_t size) {
  if (*count == *room) {
    zend_uint grown_room = *room ? *room * 2 : 32;
    void *grown = realloc(*records, grown_room * size);
    if (!grown) out_of_memory();
    *records = grown;
    *room = grown_room;
  }
  return static_cast<char *>(*records) + size * (*count)++;
}

static void record_item(const char *name, const char *path, const zval *value, uint64_t bytes,
                        uint64_t allocated, const char *digest, double seconds) {
  vorel_item_status *record = static_cast<vorel_item_status *>(
      next_record(reinterpret_cast<void **>(&item_records), &item_record_count, &item_record_room,
                  sizeof(vorel_item_status)));
  record->name = persistent_strndup(name, strlen(name));
  record->source = persistent_strndup(path, strlen(path));
  record->value = value;
  record->bytes = bytes;
  record->allocated = allocated;
  memcpy(record->digest, digest, VOREL_DIGEST_TEXT_SIZE);
  record->load_seconds = seconds;
}

static void record_constant_file(const char *path) {
  vorel_file_status *record = static_cast<vorel_file_status *>(
      next_record(reinterpret_cast<void **>(&constant_file_records), &constant_file_count,
                  &constant_file_room, sizeof(vorel_file_status)));
  record->path = persistent_strndup(path, strlen(path));
  vorel_digest_file(path, record->digest);
}

static void free_status_records(void) {
  for (zend_uint i = 0; i < item_record_count; i++) {
    free(const_cast<char *>(item_records[i].name));
    free(const_cast<char *>(item_records[i].source));
  }
  free(item_records);
  item_records = NULL;
  item_record_count = item_record_room = 0;
  for (zend_uint i = 0; i < constant_file_count; i++)
    free(const_cast<char *>(constant_file_records[i].path));
  free(constant_file_records);
  constant_file_records = NULL;
  constant_file_count = constant_file_room = 0;
}

// Element destructor of data_store: the engine calls it with the address of
// an item's value pointer.
static void data_store_dtor(void *data) {
  destroy_value(static_cast<zval **>(data), COPY_PERSISTENT);
}

bool is_readable(const char *path) {
#ifdef PHP_WIN32
  return _access(path, 4) == 0;
#else
  return access(path, R_OK) == 0;
#endif
}

bool item_name_of(const char *path, char *name, size_t size) {
  const char *separator = strrchr(path, PHP_DIR_SEPARATOR);
  if (!separator || !separator[1]) return false;
  snprintf(name, size, "%s", separator + 1);
  char *dot = strrchr(name, '.');
  if (!dot) return false;
  *dot = '\0';
  return true;
}

size_t loading_memory_limit(long vorel_limit, long engine_limit) {
  if (engine_limit < 0) return static_cast<size_t>(-1);
  return static_cast<size_t>(vorel_limit > engine_limit ? vorel_limit : engine_limit);
}

// The most the persistent copy of one item may take: the limit the loading
// runs under.
static size_t loading_limit(TSRMLS_D) {
  return loading_memory_limit(VOREL_G(memory_limit), PG(memory_limit));
}

// The loader of the data scan: stores the file's value under the file's base
// name. 1 to go on with the scan, 0 to stop it. A bailout out of the load
// (an object in the data, the memory limit) undoes the load and ends module
// startup with a fatal error.
static int add_data_file(const char *path, void *context TSRMLS_DC) {
  char name[260];
  if (!is_readable(path)) {
    zend_error(E_WARNING, "vorel cannot read %s", path);
    return 1;
  }
  if (!item_name_of(path, name, sizeof name)) return 0;

  data_load *load = new_data_load();
  uint64_t bytes = 0;
  char digest[VOREL_DIGEST_TEXT_SIZE];
  zval *value = NULL;
  auto started = std::chrono::steady_clock::now();
  uint64_t allocated_before = persistent_copy_bytes();
  zend_try {
    value = load_data_file(path, load, &bytes, loading_limit(TSRMLS_C), digest TSRMLS_CC);
  } zend_catch {
    free_data_load(load TSRMLS_CC);
    zend_error(E_ERROR, "Data corruption in %s, bailing out", path);
    _zend_bailout(const_cast<char *>("ext\\vorel\\vorel"), 581);
  } zend_end_try();
  free_data_load(load TSRMLS_CC);

  if (value && zend_hash_add(data_store, name, strlen(name) + 1, &value, sizeof(zval *), NULL) ==
                   SUCCESS) {
    record_item(name, path, value, bytes, persistent_copy_bytes() - allocated_before, digest,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 1;
  }
  // A value refused for its name is released before the error.
  destroy_value(&value, COPY_PERSISTENT);
  zend_error(E_ERROR, "Unable to add %s to the vorel data hash", path);
  return 0;
}

/* ---- information page ---- */

// Every constant that module startup defined, with its value as text.
static void print_startup_constants(int module_number TSRMLS_DC) {
  HashTable *constants = EG(zend_constants);
  HashPosition pos;
  zend_constant *constant;
  for (zend_hash_internal_pointer_reset_ex(constants, &pos);
       zend_hash_get_current_data_ex(constants, reinterpret_cast<void **>(&constant), &pos) ==
       SUCCESS;
       zend_hash_move_forward_ex(constants, &pos)) {
    if (constant->module_number != module_number) continue;
    // A request copy, converted; the constant itself never changes.
    zval text = constant->value;
    zval_copy_ctor(&text);
    if (Z_TYPE(text) != IS_STRING) convert_to_string(&text);
    php_info_print_table_row(2, constant->name, Z_STRVAL(text));
    zval_dtor(&text);
  }
}

PHP_MINFO_FUNCTION(vorel) {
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
  snprintf(limit, 31, "%0.0fM", ldexp(static_cast<double>(VOREL_G(memory_limit)), -20));
  php_info_print_table_row(2, "vorel memory_limit", limit);
  php_info_print_table_end();

  php_info_print_table_start();
  php_info_print_table_header(2, "Constant", "Value");
  print_startup_constants(zend_module->module_number TSRMLS_CC);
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
static void raise_memory_limit(long host_limit TSRMLS_DC) {
  if (host_limit < 0) return;
  if (VOREL_G(memory_limit) > host_limit)
    zend_set_memory_limit(static_cast<size_t>(VOREL_G(memory_limit)));
  else
    VOREL_G(memory_limit) = host_limit;
}

// The loading freed as much as it keeps (each file's buffer and decoded
// value): the C library keeps such memory for later allocations unless it is
// told to give it back, and a server would then carry it for its whole life.
static void give_back_freed_memory(void) {
#if defined(__GLIBC__)
  malloc_trim(0);
#elif defined(PHP_WIN32)
  _heapmin();
#endif
}

// Both scans, the constant files first; a scan that a loader stopped does
// not keep the other from running.
static void load_files(int module_number TSRMLS_DC) {
  constant_load_context context = {module_number, NULL, 0,
                                   CONST_CS | CONST_PERSISTENT | CONST_CT_SUBST};
  if (VOREL_G(ini_path))
    scan_directory(VOREL_G(ini_path), ".ini", load_constant_file, &context TSRMLS_CC);
  if (VOREL_G(data_path))
    scan_directory(VOREL_G(data_path), ".data", add_data_file, &context TSRMLS_CC);
}

PHP_MINIT_FUNCTION(vorel) {
  auto started = std::chrono::steady_clock::now();
  REGISTER_INI_ENTRIES();
  // Recorded before the loading rather than after it, so that a startup
  // that a bailout ended is still cleaned up by shutdown on this thread.
  VOREL_G(minit_thread) = tsrm_thread_id();

  data_store = static_cast<HashTable *>(malloc(sizeof(HashTable)));
  if (!data_store) out_of_memory();
  zend_hash_init(data_store, 32, NULL, data_store_dtor, 1);

  long host_limit = PG(memory_limit);
  raise_memory_limit(host_limit TSRMLS_CC);
  // A bailout out of the loading (corrupt data) still puts the engine's
  // limit back before it goes on to the engine's guard.
  zend_try {
    if (!is_cli_host() || VOREL_G(enable_cli)) load_files(module_number TSRMLS_CC);
  } zend_catch {
    zend_set_memory_limit(static_cast<size_t>(host_limit));
    zend_bailout();
  } zend_end_try();
  zend_set_memory_limit(static_cast<size_t>(host_limit));
  give_back_freed_memory();

  register_frozen_array_class(TSRMLS_C);
  startup_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vorel) {
  // Only the thread that made data_store destroys it.
  if (data_store && tsrm_thread_id() == VOREL_G(minit_thread)) {
    zend_hash_destroy(data_store);
    free(data_store);
    data_store = NULL;
    free_status_records();
  }
  forget_frozen_array_class();
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

PHP_RINIT_FUNCTION(vorel) {
  // No host check here: the per-request file is loaded under the
  // command-line host too.
  const char *path = VOREL_G(per_request_ini);
  constant_load_context context = per_request_context();
  if (path && !load_constant_file(path, &context TSRMLS_CC))
    zend_error(E_WARNING, "vorel cannot read %s", path);
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(vorel) {
  VOREL_G(per_request_ini) = NULL;
  return SUCCESS;
}

/* ---- script functions ---- */

PHP_FUNCTION(vorel_fetch) {
  char *key;
  int key_length;
  zend_bool thaw = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "s|b", &key, &key_length, &thaw) ==
      FAILURE)
    return;
  if (!VOREL_G(enable_cli) && is_cli_host()) {
    zend_error(E_WARNING, "vorel_fetch('%s') is disabled on the cli", key);
    return;
  }
  zval **stored;
  if (zend_hash_find(data_store, key, key_length + 1, reinterpret_cast<void **>(&stored)) ==
      FAILURE)
    return;
  // Without thaw nothing of a stored array is copied: the script gets a
  // view, made right in the return value.
  if (thaw) {
    zval *copy = copy_value(*stored, COPY_REQUEST, NULL TSRMLS_CC);
    RETURN_ZVAL(copy, 0, 1);
  }
  wrap_value_into(return_value, *stored TSRMLS_CC);
}

PHP_FUNCTION(vorel_wrap) {
  zval *value;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "z", &value) == FAILURE) return;
  // The type code is compared whole, not masked.
  if (Z_TYPE_P(value) == IS_OBJECT) {
    zend_error(E_ERROR, "Object is not a valid frozen array data type");
    _zend_bailout(const_cast<char *>("ext\\vorel\\vorel"), 872);
  }
  if (Z_TYPE_P(value) != IS_ARRAY) return;
  zval *view = wrap_value_owned(value TSRMLS_CC);
  RETURN_ZVAL(view, 0, 1);
}

// What module startup stored, for a status page: one array per item, in
// the order loaded.
PHP_FUNCTION(vorel_items) {
  if (zend_parse_parameters_none() == FAILURE) return;
  array_init(return_value);
  for (zend_uint i = 0; i < item_record_count; i++) {
    const vorel_item_status *record = &item_records[i];
    zval *item;
    MAKE_STD_ZVAL(item);
    array_init(item);
    add_assoc_string(item, "name", const_cast<char *>(record->name), 1);
    add_assoc_string(item, "source", const_cast<char *>(record->source), 1);
    add_assoc_long(item, "bytes", static_cast<long>(record->bytes));
    add_assoc_long(item, "allocated", static_cast<long>(record->allocated));
    add_assoc_string(item, "digest", const_cast<char *>(record->digest), 1);
    add_assoc_double(item, "load_seconds", record->load_seconds);
    add_next_index_zval(return_value, item);
  }
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_vorel_items, 0, ZEND_RETURN_VALUE, 0)
ZEND_END_ARG_INFO()

// No required count for these two: the engine's -1. The functions check
// their own arguments.
ZEND_BEGIN_ARG_INFO_EX(arginfo_vorel_fetch, 0, ZEND_RETURN_VALUE, static_cast<zend_uint>(-1))
  ZEND_ARG_INFO(0, key)
  ZEND_ARG_INFO(0, thaw)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vorel_wrap, 0, ZEND_RETURN_VALUE, static_cast<zend_uint>(-1))
  ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

static const zend_function_entry vorel_functions[] = {
  PHP_FE(vorel_fetch, arginfo_vorel_fetch)
  PHP_FE(vorel_wrap, arginfo_vorel_wrap)
  PHP_FE(vorel_items, arginfo_vorel_items)
  PHP_FE_END
};

/* ---- module entry ---- */

zend_module_entry vorel_module_entry = {
  STANDARD_MODULE_HEADER,
  "vorel",
  vorel_functions,
  PHP_MINIT(vorel),
  PHP_MSHUTDOWN(vorel),
  PHP_RINIT(vorel),
  PHP_RSHUTDOWN(vorel),
  PHP_MINFO(vorel),
  PHP_VOREL_VERSION,
  PHP_MODULE_GLOBALS(vorel),
  PHP_GINIT(vorel),
  NULL,  // globals destructor: the record owns nothing
  NULL,  // post-deactivate
  STANDARD_MODULE_PROPERTIES_EX
};

#ifdef COMPILE_DL_VOREL
ZEND_GET_MODULE(vorel)
#endif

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
  status->constant_files = constant_file_records;
  status->constant_file_count = constant_file_count;
  status->store_bytes = store_table_bytes();
  for (zend_uint i = 0; i < item_record_count; i++) status->store_bytes += item_records[i].bytes;
  status->startup_seconds = startup_seconds;
}
