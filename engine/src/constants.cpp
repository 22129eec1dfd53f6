// Constants: the process-wide table of persistent constants and each
// thread's table of request constants (see constants.h).
#include "constants.h"

#include "errors.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "memory.h"
#include "threads.h"
#include "values.h"

// The persistent table. Written only while no other thread runs engine code
// (module startup and engine shutdown), read from any thread without a lock.
static HashTable persistent_constants;
static bool constants_started = false;

// Each thread's request constants. The table itself is process memory and
// lasts as long as the thread's record; its elements last one request.
static ts_rsrc_id request_constants_id = 0;

#define REQUEST_CONSTANTS() TSRMG_RECORD(request_constants_id, HashTable *)

// ---- releasing constants ----

static void persistent_constant_dtor(void *data) {
  zend_constant *c = (zend_constant *)data;
  if (Z_TYPE(c->value) == IS_STRING) free(Z_STRVAL(c->value));
  free(c->name);
}

// Runs on the thread that owns the table, inside its request.
static void request_constant_dtor(void *data) {
  zend_constant *c = (zend_constant *)data;
  zval_dtor(&c->value);
  free(c->name);
}

// For a thread that ends with request constants left over: their values went
// with the request's memory already, only the names are still ours.
static void request_constant_name_dtor(void *data) { free(((zend_constant *)data)->name); }

// A refused constant, as the engine treats it: the notice, the name freed,
// a request value released; a persistent value stays the caller's.
static void release_refused(zend_constant *c) {
  zend_error(E_NOTICE, "Constant %s already defined", c->name);
  if (!(c->flags & CONST_PERSISTENT)) zval_dtor(&c->value);
  free(c->name);
  c->name = NULL;
}

// ---- per-thread record ----

static void request_constants_ctor(void *record, void ***tsrm_ls) {
  (void)tsrm_ls;
  zend_hash_init((HashTable *)record, 16, NULL, request_constant_dtor, 1);
}

static void request_constants_dtor(void *record, void ***tsrm_ls) {
  (void)tsrm_ls;
  HashTable *table = (HashTable *)record;
  table->pDestructor = request_constant_name_dtor;
  zend_hash_destroy(table);
}

// ---- keys ----

// The key a name is stored and found under: the name itself, or its
// lower-cased form for a constant whose case does not count. Short keys use
// the caller's buffer; *heap is set to a block the caller frees otherwise.
// NULL when out of memory.
static char *constant_key(const char *name, zend_uint len, bool lower, char *buf, size_t size,
                          char **heap) {
  *heap = NULL;
  char *key = buf;
  if (len + 1 > size) {
    key = *heap = (char *)malloc(len + 1);
    if (!key) return NULL;
  }
  for (zend_uint i = 0; i < len; i++) {
    char ch = name[i];
    key[i] = (lower && ch >= 'A' && ch <= 'Z') ? (char)(ch - 'A' + 'a') : ch;
  }
  key[len] = '\0';
  return key;
}

// The constant stored under key in either table, or NULL.
static zend_constant *find_by_key(const char *key, zend_uint key_len, void ***tsrm_ls) {
  void *found;
  if (zend_hash_find(REQUEST_CONSTANTS(), key, key_len, &found) == SUCCESS)
    return (zend_constant *)found;
  if (zend_hash_find(&persistent_constants, key, key_len, &found) == SUCCESS)
    return (zend_constant *)found;
  return NULL;
}

// ---- registering and finding ----

ZEND_API int zend_register_constant(zend_constant *c, void ***tsrm_ls) {
  assert(constants_started && c && c->name && c->name_len > 0);
  assert(c->name[c->name_len - 1] == '\0');
  // A persistent value outlives every request: only process-memory texts and
  // plain scalars can be one.
  assert(!(c->flags & CONST_PERSISTENT) || Z_TYPE(c->value) <= IS_BOOL ||
         Z_TYPE(c->value) == IS_STRING);

  char buf[128];
  char *heap;
  zend_uint len = c->name_len - 1;
  char *key = constant_key(c->name, len, !(c->flags & CONST_CS), buf, sizeof buf, &heap);
  int result = FAILURE;
  if (key && !find_by_key(key, len + 1, tsrm_ls)) {
    HashTable *table =
        (c->flags & CONST_PERSISTENT) ? &persistent_constants : REQUEST_CONSTANTS();
    result = zend_hash_add(table, key, len + 1, c, sizeof(zend_constant), NULL);
  }
  free(heap);
  if (result == FAILURE) release_refused(c);
  return result;
}

// The constant that name (len bytes, not necessarily zero-terminated) names,
// or NULL: first by its exact spelling, then by its lower-cased spelling
// among constants whose case does not count.
static zend_constant *find_constant(const char *name, zend_uint len, void ***tsrm_ls) {
  char buf[128];
  char *heap;
  char *key = constant_key(name, len, false, buf, sizeof buf, &heap);
  zend_constant *c = key ? find_by_key(key, len + 1, tsrm_ls) : NULL;
  if (key && !c) {
    for (zend_uint i = 0; i < len; i++)
      if (key[i] >= 'A' && key[i] <= 'Z') key[i] = (char)(key[i] - 'A' + 'a');
    c = find_by_key(key, len + 1, tsrm_ls);
    if (c && (c->flags & CONST_CS)) c = NULL;
  }
  free(heap);
  return c;
}

ZEND_API int zend_get_constant(const char *name, zend_uint name_len, zval *result,
                               void ***tsrm_ls) {
  assert(constants_started);
  zend_constant *c = find_constant(name, name_len, tsrm_ls);
  if (!c) return 0;
  *result = c->value;
  zval_copy_ctor(result);
  INIT_PZVAL(result);
  return 1;
}

// ---- tables and lifecycle ----

ZEND_API HashTable *zend_constants_table(void ***tsrm_ls) {
  (void)tsrm_ls;
  return &persistent_constants;
}

ZEND_API HashTable *zend_request_constants_table(void ***tsrm_ls) { return REQUEST_CONSTANTS(); }

ZEND_API void zend_constants_request_end(void ***tsrm_ls) {
  zend_hash_clean(REQUEST_CONSTANTS());
}

static void register_core_constant(const char *name, const zval *value, int flags,
                                   void ***tsrm_ls) {
  zend_constant c;
  c.value = *value;
  c.flags = flags | CONST_PERSISTENT;
  c.name = zend_strndup(name, (zend_uint)strlen(name));
  c.name_len = (zend_uint)strlen(name) + 1;
  c.module_number = 0;
  zend_register_constant(&c, tsrm_ls);
}

// The engine's own constants that INI texts name: TRUE, FALSE and NULL in
// any letter case, and the error levels (E_ALL & ~E_NOTICE).
static void register_core_constants(void ***tsrm_ls) {
  zval v;
  INIT_PZVAL(&v);
  ZVAL_BOOL(&v, 1);
  register_core_constant("TRUE", &v, CONST_CT_SUBST, tsrm_ls);
  ZVAL_BOOL(&v, 0);
  register_core_constant("FALSE", &v, CONST_CT_SUBST, tsrm_ls);
  ZVAL_NULL(&v);
  register_core_constant("NULL", &v, CONST_CT_SUBST, tsrm_ls);
  static const struct {
    const char *name;
    int level;
  } levels[] = {{"E_ERROR", E_ERROR},
                {"E_WARNING", E_WARNING},
                {"E_PARSE", E_PARSE},
                {"E_NOTICE", E_NOTICE},
                {"E_CORE_ERROR", E_CORE_ERROR},
                {"E_CORE_WARNING", E_CORE_WARNING},
                {"E_COMPILE_ERROR", E_COMPILE_ERROR},
                {"E_COMPILE_WARNING", E_COMPILE_WARNING},
                {"E_USER_ERROR", E_USER_ERROR},
                {"E_USER_WARNING", E_USER_WARNING},
                {"E_USER_NOTICE", E_USER_NOTICE},
                {"E_STRICT", E_STRICT},
                {"E_RECOVERABLE_ERROR", E_RECOVERABLE_ERROR},
                {"E_DEPRECATED", E_DEPRECATED},
                {"E_USER_DEPRECATED", E_USER_DEPRECATED},
                {"E_ALL", E_ALL}};
  for (const auto &l : levels) {
    ZVAL_LONG(&v, l.level);
    register_core_constant(l.name, &v, CONST_CS, tsrm_ls);
  }
}

ZEND_API void constants_startup(void ***tsrm_ls) {
  (void)tsrm_ls;
  if (constants_started) return;
  zend_hash_init(&persistent_constants, 64, NULL, persistent_constant_dtor, 1);
  ts_allocate_id(&request_constants_id, sizeof(HashTable), request_constants_ctor,
                 request_constants_dtor);
  constants_started = true;
  register_core_constants(tsrm_ls);
}

ZEND_API void constants_shutdown(void ***tsrm_ls) {
  (void)tsrm_ls;
  if (!constants_started) return;
  ts_free_id(request_constants_id);
  request_constants_id = 0;
  zend_hash_destroy(&persistent_constants);
  constants_started = false;
}
