// Classes: persistent internal class entries, the process's class table and
// lookups by name (see classes.h).
#include "classes.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "hash.h"
#include "memory.h"

static HashTable *global_class_table = NULL;
static ts_rsrc_id class_globals_id = 0;

// ---------------------------------------------------------------------------
// Names

static void *persistent_alloc(size_t size) {
  void *block = calloc(1, size ? size : 1);
  if (!block) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  return block;
}

static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Writes the lower-cased name and its terminating zero to out (length + 1
// bytes).
static void lower_name(char *out, const char *name, zend_uint length) {
  for (zend_uint i = 0; i < length; i++) out[i] = ascii_lower(name[i]);
  out[length] = '\0';
}

// ---------------------------------------------------------------------------
// Entries

ZEND_API zend_class_entry *zend_new_internal_class(const zend_class_entry *prepared,
                                                   void ***tsrm_ls) {
  assert(prepared->name && prepared->name_length > 0);
  zend_class_entry *ce = (zend_class_entry *)persistent_alloc(sizeof(zend_class_entry));
  *ce = *prepared;
  ce->type = ZEND_INTERNAL_CLASS;
  ce->refcount = 1;
  char *name = zend_strndup(prepared->name, prepared->name_length, tsrm_ls);
  if (!name) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  ce->name = name;
  // A prepared entry carries no tables or declared defaults of its own.
  _zend_hash_init(&ce->function_table, 8, NULL, NULL, 1, tsrm_ls);
  _zend_hash_init(&ce->constants_table, 8, NULL, NULL, 1, tsrm_ls);
  ce->default_properties_table = NULL;
  ce->default_properties_count = 0;
  ce->interfaces = NULL;
  ce->num_interfaces = 0;
  return ce;
}

ZEND_API zend_class_entry *zend_register_internal_class(zend_class_entry *class_entry,
                                                        void ***tsrm_ls) {
  assert(EG(class_table) && "objects_startup has not run");
  zend_class_entry *ce = zend_new_internal_class(class_entry, tsrm_ls);
  char *key = (char *)persistent_alloc(ce->name_length + 1);
  lower_name(key, ce->name, ce->name_length);
  int added = _zend_hash_add_or_update(EG(class_table), key, ce->name_length + 1, &ce,
                                       sizeof(zend_class_entry *), NULL, HASH_ADD, tsrm_ls);
  free(key);
  if (added == FAILURE) {
    zend_error(E_CORE_ERROR, "Cannot redeclare class %s", ce->name);
    destroy_zend_class(&ce);
    return NULL;
  }
  return ce;
}

// Declared defaults are persistent records: a string's text is the only
// thing they own.
static void free_default_property(zval *value) {
  if (!value) return;
  if ((Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) == IS_STRING) free(Z_STRVAL_P(value));
  free(value);
}

ZEND_API void destroy_zend_class(void *pce) {
  zend_class_entry *ce = *static_cast<zend_class_entry **>(pce);
  if (--ce->refcount > 0) return;
  TSRMLS_FETCH();
  zend_hash_destroy(&ce->function_table, tsrm_ls);
  zend_hash_destroy(&ce->constants_table, tsrm_ls);
  for (int i = 0; i < ce->default_properties_count; i++) {
    free_default_property(ce->default_properties_table[i]);
  }
  free(ce->default_properties_table);
  free(ce->interfaces);
  free(const_cast<char *>(ce->name));
  free(ce);
}

// ---------------------------------------------------------------------------
// Lookup

ZEND_API int zend_lookup_class(const char *name, int name_length, zend_class_entry ***ce,
                               void ***tsrm_ls) {
  HashTable *table = EG(class_table);
  if (!table || name_length <= 0) return FAILURE;
  char small[64];
  char *key = (size_t)name_length < sizeof small
                  ? small
                  : (char *)_emalloc((size_t)name_length + 1, tsrm_ls);
  lower_name(key, name, (zend_uint)name_length);
  void *found = NULL;
  int result = zend_hash_find(table, key, (zend_uint)name_length + 1, &found, tsrm_ls);
  if (key != small) _efree(key, tsrm_ls);
  if (result == FAILURE) return FAILURE;
  *ce = (zend_class_entry **)found;
  return SUCCESS;
}

// ---------------------------------------------------------------------------
// Process start and end

ZEND_API HashTable *zend_global_class_table(void) { return global_class_table; }

// The executor globals that classes and objects own are set up per thread
// by this kind of record, which exists only for its constructor: it runs for
// each thread after the executor globals' own. The class table points at the
// process's table; the null that reads of missing properties give holds one
// reference more than its users, so that it is never freed.
static void class_globals_ctor(void *record, void ***tsrm_ls) {
  (void)record;
  EG(class_table) = global_class_table;
  ZVAL_NULL(&EG(uninitialized_zval));
  INIT_PZVAL(&EG(uninitialized_zval));
  Z_ADDREF_P(&EG(uninitialized_zval));
}

static void class_globals_dtor(void *record, void ***tsrm_ls) {
  (void)record;
  EG(class_table) = NULL;
}

ZEND_API void objects_startup(void) {
  assert(!global_class_table && executor_globals_id != 0);
  TSRMLS_FETCH();
  global_class_table = (HashTable *)persistent_alloc(sizeof(HashTable));
  _zend_hash_init(global_class_table, 64, NULL, destroy_zend_class, 1, tsrm_ls);
  ts_allocate_id(&class_globals_id, sizeof(int), class_globals_ctor, class_globals_dtor);
}

ZEND_API void objects_shutdown(void) {
  if (!global_class_table) return;
  TSRMLS_FETCH();
  ts_free_id(class_globals_id);
  class_globals_id = 0;
  zend_hash_destroy(global_class_table, tsrm_ls);
  free(global_class_table);
  global_class_table = NULL;
}
