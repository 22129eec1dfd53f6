// Deep copies of values, and the loading of one data file. (The FrozenArray
// class itself comes in the later sections.)
#include "frozenarray.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "classes.h"
#include "errors.h"
#include "files.h"
#include "hash.h"
#include "memory.h"
#include "objects.h"
#include "values.h"
#include "var.h"

/* ---- value copier ---- */

// Bytes a copy counts: every block but request value records and key texts.
#define PERSISTENT_ZVAL_SIZE 24
#define RECURSION_TEXT "**RECURSION**"

// The tables on the way from the copy's root to the table being copied. A
// table met again on that way is a cycle that no reference flag marks (the
// decoder's "r:" can make one); it is copied like a flagged array.
typedef struct _copy_path {
  const HashTable *table;
  const struct _copy_path *up;
} copy_path;

static bool on_path(const copy_path *path, const HashTable *table) {
  for (; path; path = path->up)
    if (path->table == table) return true;
  return false;
}

static void count(uint64_t *counter, uint64_t bytes) {
  if (counter) *counter += bytes;
}

[[noreturn]] static void out_of_memory() {
  fputs("Out of memory\n", stderr);
  exit(1);
}

static void *copy_alloc(size_t size, int mode, void ***tsrm_ls) {
  if (!mode) return _emalloc(size, tsrm_ls);
  void *block = malloc(size ? size : 1);
  if (!block) out_of_memory();
  return block;
}

static void copy_free(void *block, int mode, void ***tsrm_ls) {
  if (mode)
    free(block);
  else
    _efree(block, tsrm_ls);
}

static char *copy_key(const char *key, zend_uint length, int mode, void ***tsrm_ls) {
  if (!mode) return _estrndup(key ? key : "", length, tsrm_ls);
  char *copy = zend_strndup(key ? key : "", length, tsrm_ls);
  if (!copy) out_of_memory();
  return copy;
}

// The class name for the refusal message: a request-memory text, or NULL.
static char *object_class_name(const zval *object, void ***tsrm_ls) {
  zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
  if (!ce) return NULL;
  zend_uint length = 0;
  if (ce == BG(incomplete_class))
    return php_lookup_class_name(const_cast<zval *>(object), &length, tsrm_ls);
  const char *name = NULL;
  const zend_object_handlers *handlers = Z_OBJ_HT_P(object);
  if (handlers && handlers->get_class_name)
    handlers->get_class_name(object, &name, &length, 0, tsrm_ls);
  return const_cast<char *>(name);
}

// Persistent data cannot hold objects: a fatal error and a bailout, which
// the data loader's guard catches.
[[noreturn]] static void refuse_object(const zval *object, void ***tsrm_ls) {
  char *name = object_class_name(object, tsrm_ls);
  zend_error(E_ERROR, "Unknown object of type '%s' found in serialized hash",
             name ? name : "Unknown");
  if (name) _efree(name, tsrm_ls);
  _zend_bailout("ext\\vorel\\frozenarray", 969, tsrm_ls);
}

static void copy_value_into(zval **out, const zval *source, int mode, uint64_t *counter,
                            const copy_path *path, void ***tsrm_ls);

static void make_recursion_marker(zval *copy, int mode, void ***tsrm_ls) {
  char *text;
  if (mode) {
    text = _strdup(RECURSION_TEXT);
    if (!text) out_of_memory();
  } else {
    text = _estrdup(RECURSION_TEXT, tsrm_ls);
  }
  Z_TYPE_P(copy) = IS_STRING;
  Z_UNSET_ISREF_P(copy);
  Z_SET_REFCOUNT_P(copy, 1);
  Z_STRVAL_P(copy) = text;
  Z_STRLEN_P(copy) = sizeof(RECURSION_TEXT) - 1;
}

// Fills the table record *copy (already holding the 64 bytes of source) with
// copies of source's elements. Each element is on the copy's list and chain
// before its value is copied, so that a copy abandoned half-way by a bailout
// is still a tree that destroy_value can free.
static void copy_elements(HashTable *copy, const HashTable *source, int mode, uint64_t *counter,
                          const copy_path *path, void ***tsrm_ls) {
  Bucket *previous = NULL;
  for (const Bucket *element = source->pListHead; element; element = element->pListNext) {
    zend_uint slot = element->h % copy->nTableSize;
    count(counter, sizeof(Bucket));
    Bucket *fresh = static_cast<Bucket *>(copy_alloc(sizeof(Bucket), mode, tsrm_ls));
    memcpy(fresh, element, sizeof(Bucket));
    fresh->arKey = copy_key(element->arKey, element->nKeyLength, mode, tsrm_ls);

    fresh->pLast = NULL;
    fresh->pNext = copy->arBuckets[slot];
    if (fresh->pNext) fresh->pNext->pLast = fresh;
    copy->arBuckets[slot] = fresh;

    fresh->pListLast = previous;
    fresh->pListNext = NULL;
    if (previous)
      previous->pListNext = fresh;
    else
      copy->pListHead = fresh;
    copy->pListTail = fresh;
    previous = fresh;

    fresh->pDataPtr = NULL;
    fresh->pData = &fresh->pDataPtr;
    copy_value_into(reinterpret_cast<zval **>(&fresh->pDataPtr),
                    static_cast<const zval *>(element->pDataPtr), mode, counter, path, tsrm_ls);
  }
}

// A new table record holding source's 64 bytes, an empty slot array of the
// same size, and no elements yet.
static HashTable *new_table_copy(const HashTable *source, int mode, uint64_t *counter,
                                 void ***tsrm_ls) {
  count(counter, sizeof(HashTable));
  HashTable *copy = static_cast<HashTable *>(copy_alloc(sizeof(HashTable), mode, tsrm_ls));
  memcpy(copy, source, sizeof(HashTable));
  size_t slots_size = sizeof(Bucket *) * static_cast<size_t>(source->nTableSize);
  count(counter, slots_size);
  copy->arBuckets = static_cast<Bucket **>(copy_alloc(slots_size, mode, tsrm_ls));
  memset(copy->arBuckets, 0, slots_size);
  copy->persistent = mode ? 1 : 0;
  copy->pDestructor = mode ? NULL : ZVAL_PTR_DTOR;
  copy->pInternalPointer = NULL;
  copy->pListHead = NULL;
  copy->pListTail = NULL;
  return copy;
}

// The array value *copy gets its table before the elements are copied into
// it (see copy_elements).
static void copy_array(zval *copy, const zval *source, int mode, uint64_t *counter,
                       const copy_path *path, void ***tsrm_ls) {
  const HashTable *table = Z_ARRVAL_P(source);
  if (Z_ISREF_P(source) || on_path(path, table)) {
    make_recursion_marker(copy, mode, tsrm_ls);
    return;
  }
  Z_ARRVAL_P(copy) = new_table_copy(table, mode, counter, tsrm_ls);
  copy_path here = {table, path};
  copy_elements(Z_ARRVAL_P(copy), table, mode, counter, &here, tsrm_ls);
}

static void copy_string(zval *copy, const zval *source, int mode, uint64_t *counter,
                        void ***tsrm_ls) {
  if (!Z_STRVAL_P(source)) return;
  // The terminating zero and any zero bytes inside come along.
  size_t size = static_cast<size_t>(static_cast<zend_uint>(Z_STRLEN_P(source))) + 1;
  count(counter, size);
  char *text = static_cast<char *>(copy_alloc(size, mode, tsrm_ls));
  memcpy(text, Z_STRVAL_P(source), size);
  Z_STRVAL_P(copy) = text;
}

// Stores the new record in *out as soon as it exists, so that a bailout
// further down leaves a tree reachable from the root.
static void copy_value_into(zval **out, const zval *source, int mode, uint64_t *counter,
                            const copy_path *path, void ***tsrm_ls) {
  zend_uchar type = Z_TYPE_P(source) & IS_CONSTANT_TYPE_MASK;
  // Refused before anything is allocated for it.
  if (mode && type == IS_OBJECT) refuse_object(source, tsrm_ls);
  zval *copy;
  if (mode) {
    count(counter, PERSISTENT_ZVAL_SIZE);
    copy = static_cast<zval *>(copy_alloc(sizeof(zval), mode, tsrm_ls));
  } else {
    zval_gc_info *record =
        static_cast<zval_gc_info *>(copy_alloc(sizeof(zval_gc_info), mode, tsrm_ls));
    record->u.buffered = NULL;
    copy = &record->z;
  }
  memcpy(copy, source, sizeof(zval));
  *out = copy;
  switch (type) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      copy_array(copy, source, mode, counter, path, tsrm_ls);
      break;
    case IS_OBJECT:  // request mode: an object becomes null
      Z_TYPE_P(copy) = IS_NULL;
      Z_UNSET_ISREF_P(copy);
      Z_SET_REFCOUNT_P(copy, 1);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      copy_string(copy, source, mode, counter, tsrm_ls);
      break;
    default:  // the 24 bytes are the whole value; a resource is a number
      break;
  }
}

zval *copy_value(const zval *source, int mode, uint64_t *counter, void ***tsrm_ls) {
  zval *copy = NULL;
  copy_value_into(&copy, source, mode, counter, NULL, tsrm_ls);
  return copy;
}

HashTable *copy_table(const HashTable *source, int mode, uint64_t *counter, void ***tsrm_ls) {
  HashTable *copy = new_table_copy(source, mode, counter, tsrm_ls);
  copy_path here = {source, NULL};
  copy_elements(copy, source, mode, counter, &here, tsrm_ls);
  return copy;
}

// Frees what a value record of a copy owns, not the record itself.
static void destroy_contents(zval *value, int mode, void ***tsrm_ls) {
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      destroy_table(value, mode, tsrm_ls);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      if (Z_STRVAL_P(value)) copy_free(Z_STRVAL_P(value), mode, tsrm_ls);
      break;
    default:
      break;
  }
}

void destroy_table(zval *array, int mode, void ***tsrm_ls) {
  HashTable *table = Z_ARRVAL_P(array);
  if (!table) return;
  Bucket *element = table->pListHead;
  while (element) {
    Bucket *next = element->pListNext;
    zval *value = static_cast<zval *>(element->pDataPtr);
    // An element of a copy that a bailout ended has no value yet.
    if (value) {
      destroy_contents(value, mode, tsrm_ls);
      copy_free(value, mode, tsrm_ls);
    }
    element->pDataPtr = NULL;
    copy_free(const_cast<char *>(element->arKey), mode, tsrm_ls);
    copy_free(element, mode, tsrm_ls);
    element = next;
  }
  copy_free(table->arBuckets, mode, tsrm_ls);
  copy_free(table, mode, tsrm_ls);
  Z_ARRVAL_P(array) = NULL;
}

void destroy_value(zval **place, int mode, void ***tsrm_ls) {
  zval *value = *place;
  if (!value) return;
  destroy_contents(value, mode, tsrm_ls);
  copy_free(value, mode, tsrm_ls);
  *place = NULL;
}

/* ---- reading one data file ---- */

struct _data_load {
  FILE *file;
  char *buffer;                // the file's bytes, process memory
  zval *temporary;             // the decoder's result, request memory
  php_unserialize_data_t state;
  bool state_acquired;
  HashTable class_table;       // empty: the decoder finds no class of the engine's
  HashTable *saved_class_table;
  bool class_table_ready;
  bool class_table_swapped;
  bool objects_ready;
  zval *copy;                  // the persistent copy while it is being made
};

data_load *new_data_load(void) {
  data_load *load = static_cast<data_load *>(calloc(1, sizeof(data_load)));
  if (!load) out_of_memory();
  return load;
}

// The decoder's state: a record of its own when no decoder runs further up
// the stack (or a serializer hook holds the lock), else the running one's.
static void acquire_unserialize_state(data_load *load, void ***tsrm_ls) {
  if (BG(serialize_lock) || !BG(unserialize).level) {
    load->state = static_cast<php_unserialize_data_t>(_ecalloc(1, 32, tsrm_ls));
    if (!BG(serialize_lock)) {
      BG(unserialize).var_hash = load->state;
      BG(unserialize).level = 1;
    }
  } else {
    load->state = static_cast<php_unserialize_data_t>(BG(unserialize).var_hash);
    ++BG(unserialize).level;
  }
  load->state_acquired = true;
}

static void release_unserialize_state(data_load *load, void ***tsrm_ls) {
  if (!load->state_acquired) return;
  load->state_acquired = false;
  if (BG(serialize_lock) || !BG(unserialize).level) {
    var_destroy(&load->state, tsrm_ls);
    _efree(load->state, tsrm_ls);
  } else if (--BG(unserialize).level == 0) {
    var_destroy(&load->state, tsrm_ls);
    _efree(load->state, tsrm_ls);
    BG(unserialize).var_hash = NULL;
  }
  load->state = NULL;
}

// Undoes, in order, whatever of the load is still set up: the decoder's
// state, the temporary value, the object store, the class table, the buffer
// and the file; and frees a persistent copy that a bailout left half made.
static void release_load(data_load *load, void ***tsrm_ls) {
  release_unserialize_state(load, tsrm_ls);
  if (load->temporary) _zval_ptr_dtor(&load->temporary, tsrm_ls);
  load->temporary = NULL;
  if (load->objects_ready) {
    zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
    zend_objects_store_destroy(&EG(objects_store), tsrm_ls);
    load->objects_ready = false;
  }
  if (load->class_table_swapped) {
    EG(class_table) = load->saved_class_table;
    load->class_table_swapped = false;
  }
  if (load->class_table_ready) {
    zend_hash_destroy(&load->class_table, tsrm_ls);
    load->class_table_ready = false;
  }
  free(load->buffer);
  load->buffer = NULL;
  if (load->file) fclose(load->file);
  load->file = NULL;
  destroy_value(&load->copy, COPY_PERSISTENT, tsrm_ls);
}

void free_data_load(data_load *load, void ***tsrm_ls) {
  release_load(load, tsrm_ls);
  free(load);
}

// Opens the file and reads it whole into the load's buffer; false when it
// cannot be examined or opened, is empty, or does not fit in 32 bits.
static bool read_data_file(const char *path, data_load *load, size_t *length, void ***tsrm_ls) {
  struct stat info;
  if (virtual_stat(path, &info, tsrm_ls) == -1) return false;
  load->file = fopen(path, "rb");
  if (!load->file) return false;
  // The size is the platform's signed 32-bit one: a file of 2 GiB or more is
  // refused rather than read with a wrapped size.
  if (info.st_size <= 0 || info.st_size > INT32_MAX) return false;
  size_t size = static_cast<size_t>(info.st_size);
  // Not enough memory for the buffer is a failed load like any other.
  load->buffer = static_cast<char *>(malloc(size));
  if (!load->buffer) return false;
  *length = fread(load->buffer, 1, size, load->file);
  return true;
}

static zval *new_temporary_value(void ***tsrm_ls) {
  zval_gc_info *record = static_cast<zval_gc_info *>(_emalloc(sizeof(zval_gc_info), tsrm_ls));
  record->u.buffered = NULL;
  zval *value = &record->z;
  INIT_PZVAL(value);
  ZVAL_NULL(value);
  return value;
}

// Decodes the buffer with the engine's classes out of sight, in an object
// store of its own. The copy is made while that set-up is in place.
static zval *decode_and_copy(data_load *load, size_t length, void ***tsrm_ls) {
  load->temporary = new_temporary_value(tsrm_ls);
  acquire_unserialize_state(load, tsrm_ls);
  _zend_hash_init_ex(&load->class_table, 10, NULL, destroy_zend_class, 1, 0, tsrm_ls);
  load->class_table_ready = true;
  load->saved_class_table = EG(class_table);
  EG(class_table) = &load->class_table;
  load->class_table_swapped = true;
  zend_objects_store_init(&EG(objects_store), 1024, tsrm_ls);
  load->objects_ready = true;

  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(load->buffer);
  const unsigned char *end = cursor + length;
  int decoded = php_var_unserialize(&load->temporary, &cursor, end, &load->state, tsrm_ls);
  release_unserialize_state(load, tsrm_ls);
  if (decoded) copy_value_into(&load->copy, load->temporary, COPY_PERSISTENT, NULL, NULL, tsrm_ls);
  zval *result = load->copy;
  load->copy = NULL;
  return result;
}

zval *load_data_file(const char *path, data_load *load, void ***tsrm_ls) {
  size_t length = 0;
  zval *result = NULL;
  if (read_data_file(path, load, &length, tsrm_ls)) result = decode_and_copy(load, length, tsrm_ls);
  release_load(load, tsrm_ls);
  return result;
}
