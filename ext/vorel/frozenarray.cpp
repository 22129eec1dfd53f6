// The FrozenArray class: read-only views on shared tables; and the deep
// copier and the loading of one data file, which the module's startup uses.
#include "frozenarray.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>
#include <unordered_set>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "classes.h"
#include "errors.h"
#include "exceptions.h"
#include "files.h"
#include "hash.h"
#include "interfaces.h"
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

void out_of_memory(void) {
  fputs("Out of memory\n", stderr);
  exit(1);
}

static void *copy_alloc(size_t size, int mode) {
  if (!mode) return _emalloc(size);
  void *block = malloc(size ? size : 1);
  if (!block) out_of_memory();
  return block;
}

static void copy_free(void *block, int mode) {
  if (mode)
    free(block);
  else
    _efree(block);
}

// How a persistent copy is laid out. Its records are the engine's, byte for
// byte as they would be in blocks of their own; fewer and larger blocks hold
// them, since a persistent copy is only ever read and then freed whole:
// - the elements of a table sit one after the other, in list order, in one
//   block, the table's element area (see new_element_area);
// - each element is followed by its key text, then (8-byte aligned) by the
//   record of its value, then by what that record owns: a string's text, or
//   an array's table record and slot array (or the recursion marker's text
//   that may stand in for them);
// - the root record, and the table and slot array of a root array, are
//   blocks of their own.
// destroy_value and destroy_table free it by the same plan. A request copy
// keeps a block per record, as the engine releases it.

// The place of a persistent element's value record after the element: past
// the key text, 8-byte aligned.
static size_t value_offset(size_t key_length) {
  return sizeof(Bucket) + ((key_length + 1 + 7) & ~static_cast<size_t>(7));
}

// The bytes that follow a persistent element's value record, for a copy of
// value: what the record owns.
static size_t contents_size(const zval *value) {
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_STRING:
    case IS_CONSTANT:
      return Z_STRVAL_P(value) ? static_cast<size_t>(static_cast<zend_uint>(Z_STRLEN_P(value))) + 1
                               : 0;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      static_assert(sizeof(HashTable) >= sizeof(RECURSION_TEXT), "the marker fits a table's room");
      if (!Z_ARRVAL_P(value)) return sizeof(RECURSION_TEXT);
      return sizeof(HashTable) +
             sizeof(Bucket *) * static_cast<size_t>(Z_ARRVAL_P(value)->nTableSize);
    default:
      return 0;
  }
}

// Where what a persistent element's value record owns goes.
static char *contents_after(zval *record) { return reinterpret_cast<char *>(record + 1); }

// A persistent element's copy takes this many bytes of its table's element
// area, 8-byte aligned for the next one.
static size_t persistent_element_size(const Bucket *element) {
  size_t length = element->arKey ? element->nKeyLength : 0;
  size_t size = value_offset(length) + sizeof(zval) +
                contents_size(static_cast<const zval *>(element->pDataPtr));
  return (size + 7) & ~static_cast<size_t>(7);
}

// A copy of element (its 64 bytes, links still the source's) with its key
// text of its own: key length bytes and a zero, right after the element, as
// the engine's own tables keep their keys. An integer key gets an empty
// text. A persistent element goes at memory, in its table's element area; a
// request element is a block of its own. Only the element's 64 bytes are
// counted here.
static Bucket *new_element(const Bucket *element, int mode, uint64_t *counter, char *memory) {
  count(counter, sizeof(Bucket));
  size_t length = element->arKey ? element->nKeyLength : 0;
  Bucket *fresh =
      mode ? reinterpret_cast<Bucket *>(memory)
           : static_cast<Bucket *>(copy_alloc(sizeof(Bucket) + length + 1, mode));
  memcpy(fresh, element, sizeof(Bucket));
  char *key = reinterpret_cast<char *>(fresh + 1);
  if (length) memcpy(key, element->arKey, length);
  key[length] = '\0';
  fresh->arKey = key;
  return fresh;
}

// Where the persistent copy of source element's value goes, after its copy
// fresh.
static zval *element_value_place(Bucket *fresh, const Bucket *element) {
  size_t length = element->arKey ? element->nKeyLength : 0;
  return reinterpret_cast<zval *>(reinterpret_cast<char *>(fresh) + value_offset(length));
}

// Asks the processor to fetch the line at address for writing, ahead of
// its use; a hint only (nothing happens where the compiler has none).
static inline void prefetch_for_write(const void *address) {
#if defined(__GNUC__)
  if (address) __builtin_prefetch(address, 1);
#else
  (void)address;
#endif
}

// A key text that is not in its element's own block (the engine's tables
// and this copier keep it there; other code may not).
static bool key_apart(const Bucket *element) {
  return element->arKey && element->arKey != reinterpret_cast<const char *>(element + 1);
}

char *object_class_name(const zval *object, void ***tsrm_ls) {
  zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
  if (!ce) return NULL;
  zend_uint length = 0;
  if (ce == BG(incomplete_class))
    return php_lookup_class_name(const_cast<zval *>(object), &length);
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
  if (name) _efree(name);
  _zend_bailout("ext\\vorel\\frozenarray", 969);
}

static void copy_value_into(zval **out, const zval *source, int mode, uint64_t *counter,
                            const copy_path *path, zval *place, void ***tsrm_ls);

// in_place: the record is a persistent element's value, and its text follows it.
static void make_recursion_marker(zval *copy, int mode, bool in_place) {
  char *text;
  if (in_place) {
    text = contents_after(copy);
    memcpy(text, RECURSION_TEXT, sizeof(RECURSION_TEXT));
  } else if (mode) {
    text = _strdup(RECURSION_TEXT);
    if (!text) out_of_memory();
  } else {
    text = _estrdup(RECURSION_TEXT);
  }
  Z_TYPE_P(copy) = IS_STRING;
  Z_UNSET_ISREF_P(copy);
  Z_SET_REFCOUNT_P(copy, 1);
  Z_STRVAL_P(copy) = text;
  Z_STRLEN_P(copy) = sizeof(RECURSION_TEXT) - 1;
}

// The block that holds the copies of all of source's elements, one after
// the other in list order, in persistent mode: one allocation per table
// instead of one per element. Its start is the copy's first element, which
// is how destroy_table finds it. NULL for a table without elements.
static char *new_element_area(const HashTable *source) {
  size_t total = 0;
  for (const Bucket *element = source->pListHead; element; element = element->pListNext)
    total += persistent_element_size(element);
  return total ? static_cast<char *>(copy_alloc(total, COPY_PERSISTENT)) : NULL;
}

// Fills the table record *copy (already holding the 64 bytes of source) with
// copies of source's elements. Each element is on the copy's list and chain
// before its value is copied, so that a copy abandoned half-way by a bailout
// is still a tree that destroy_value can free.
static void copy_elements(HashTable *copy, const HashTable *source, int mode, uint64_t *counter,
                          const copy_path *path, void ***tsrm_ls) {
  Bucket *previous = NULL;
  char *area = mode ? new_element_area(source) : NULL;
  zend_uint size = copy->nTableSize;
  bool power_of_two = (size & (size - 1)) == 0;
  auto slot_of = [&](const Bucket *e) -> zend_uint {
    return power_of_two ? e->h & (size - 1) : e->h % size;
  };
  for (const Bucket *element = source->pListHead; element; element = element->pListNext) {
    zend_uint slot = slot_of(element);
    // The slots of a large table are met in no order: the next element's
    // slot is fetched while this one is copied, and the element at the head
    // of the slot after it.
    const Bucket *next = element->pListNext;
    if (next) {
      prefetch_for_write(copy->arBuckets[slot_of(next)]);
      if (next->pListNext) prefetch_for_write(&copy->arBuckets[slot_of(next->pListNext)]);
    }
    Bucket *fresh = new_element(element, mode, counter, area);
    if (area) area += persistent_element_size(element);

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
                    static_cast<const zval *>(element->pDataPtr), mode, counter, path,
                    mode ? element_value_place(fresh, element) : NULL, tsrm_ls);
  }
}

// A counted persistent copy (the data loader's) stays within the memory
// limit of the loading, as the decoder's request memory does: a small file
// whose arrays share one another over and over (the decoder's "r:") would
// otherwise copy into far more memory than the machine has. Past the limit
// the load ends as when the decoder runs out: the engine's fatal error,
// then a bailout.
static void check_copy_limit(int mode, const uint64_t *counter, void ***tsrm_ls) {
  if (!mode || !counter) return;
  size_t limit = zend_memory_limit(tsrm_ls);
  if (limit == static_cast<size_t>(-1) || *counter <= limit) return;
  zend_error(E_ERROR, "Allowed memory size of %d bytes exhausted (tried to allocate %u bytes)",
             static_cast<int>(limit), static_cast<unsigned>(sizeof(HashTable)));
  _zend_bailout("ext\\vorel\\frozenarray", 969);
}

// A new table record holding source's 64 bytes, an empty slot array of the
// same size, and no elements yet. With memory, the record and then the slot
// array go there (after an element's value record); otherwise each is allocated.
static HashTable *new_table_copy(const HashTable *source, int mode, uint64_t *counter,
                                 char *memory) {
  count(counter, sizeof(HashTable));
  HashTable *copy = memory ? reinterpret_cast<HashTable *>(memory)
                           : static_cast<HashTable *>(copy_alloc(sizeof(HashTable), mode));
  memcpy(copy, source, sizeof(HashTable));
  size_t slots_size = sizeof(Bucket *) * static_cast<size_t>(source->nTableSize);
  count(counter, slots_size);
  copy->arBuckets = memory ? reinterpret_cast<Bucket **>(copy + 1)
                           : static_cast<Bucket **>(copy_alloc(slots_size, mode));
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
                       const copy_path *path, bool in_place, void ***tsrm_ls) {
  const HashTable *table = Z_ARRVAL_P(source);
  if (Z_ISREF_P(source) || on_path(path, table)) {
    make_recursion_marker(copy, mode, in_place);
    return;
  }
  // Until its own table exists the copy shows none, never the source's, so
  // that a bailout here leaves nothing for destroy_value to mistake.
  Z_ARRVAL_P(copy) = NULL;
  check_copy_limit(mode, counter, tsrm_ls);
  Z_ARRVAL_P(copy) =
      new_table_copy(table, mode, counter, in_place ? contents_after(copy) : NULL);
  copy_path here = {table, path};
  copy_elements(Z_ARRVAL_P(copy), table, mode, counter, &here, tsrm_ls);
}

// in_place: the record is a persistent element's value, and its text follows it.
static void copy_string(zval *copy, const zval *source, int mode, uint64_t *counter,
                        bool in_place) {
  if (!Z_STRVAL_P(source)) return;
  // The terminating zero and any zero bytes inside come along.
  size_t size = static_cast<size_t>(static_cast<zend_uint>(Z_STRLEN_P(source))) + 1;
  count(counter, size);
  char *text =
      in_place ? contents_after(copy) : static_cast<char *>(copy_alloc(size, mode));
  memcpy(text, Z_STRVAL_P(source), size);
  Z_STRVAL_P(copy) = text;
}

// Stores the new record in *out as soon as it exists, so that a bailout
// further down leaves a tree reachable from the root. place, when given (a
// persistent element's value), is where the record goes, its contents after
// it; otherwise each is allocated.
static void copy_value_into(zval **out, const zval *source, int mode, uint64_t *counter,
                            const copy_path *path, zval *place, void ***tsrm_ls) {
  zend_uchar type = Z_TYPE_P(source) & IS_CONSTANT_TYPE_MASK;
  // Refused before anything is allocated or shown for it.
  if (mode && type == IS_OBJECT) refuse_object(source, tsrm_ls);
  zval *copy;
  if (mode) {
    count(counter, PERSISTENT_ZVAL_SIZE);
    copy = place ? place : static_cast<zval *>(copy_alloc(sizeof(zval), mode));
  } else {
    zval_gc_info *record =
        static_cast<zval_gc_info *>(copy_alloc(sizeof(zval_gc_info), mode));
    record->u.buffered = NULL;
    copy = &record->z;
  }
  memcpy(copy, source, sizeof(zval));
  // A request copy is released by the engine's reference counting, and each
  // of its records has exactly one holder: carrying a higher count over from
  // the source would leave it behind when its holder lets go. With one
  // holder a record is no reference either: a flag kept on it would make
  // two arrays that share it (after $b = $copy) share a "reference of one",
  // so that a write through one shows in the other. A persistent copy keeps
  // the source's count and flag; only destroy_value frees it.
  if (!mode) {
    Z_SET_REFCOUNT_P(copy, 1);
    Z_UNSET_ISREF_P(copy);
  }
  *out = copy;
  switch (type) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      copy_array(copy, source, mode, counter, path, place != NULL, tsrm_ls);
      break;
    case IS_OBJECT:  // request mode: an object becomes null
      Z_TYPE_P(copy) = IS_NULL;
      Z_UNSET_ISREF_P(copy);
      Z_SET_REFCOUNT_P(copy, 1);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      copy_string(copy, source, mode, counter, place != NULL);
      break;
    default:  // the 24 bytes are the whole value; a resource is a number
      break;
  }
}

zval *copy_value(const zval *source, int mode, uint64_t *counter, void ***tsrm_ls) {
  zval *copy = NULL;
  copy_value_into(&copy, source, mode, counter, NULL, NULL, tsrm_ls);
  return copy;
}

HashTable *copy_table(const HashTable *source, int mode, uint64_t *counter, void ***tsrm_ls) {
  HashTable *copy = new_table_copy(source, mode, counter, NULL);
  copy_path here = {source, NULL};
  copy_elements(copy, source, mode, counter, &here, tsrm_ls);
  return copy;
}

static void destroy_table_of(zval *array, int mode, bool apart, void ***tsrm_ls);

// Frees what a value record of a copy owns, not the record itself. What a
// persistent element's value owns lies in its table's element area (see
// the layout above): in_element says the record is one.
static void destroy_contents(zval *value, int mode, bool in_element, void ***tsrm_ls) {
  bool apart = !(mode && in_element);
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      destroy_table_of(value, mode, apart, tsrm_ls);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      if (apart && Z_STRVAL_P(value)) copy_free(Z_STRVAL_P(value), mode);
      break;
    default:
      break;
  }
}

// Frees the elements of the array's table, and the table record and slot
// array when they are blocks of their own (apart).
static void destroy_table_of(zval *array, int mode, bool apart, void ***tsrm_ls) {
  HashTable *table = Z_ARRVAL_P(array);
  if (!table) return;
  // A persistent table's elements are one block, which starts at the first.
  Bucket *area = mode ? table->pListHead : NULL;
  Bucket *element = table->pListHead;
  while (element) {
    Bucket *next = element->pListNext;
    zval *value = static_cast<zval *>(element->pDataPtr);
    // An element of a copy that a bailout ended has no value yet. A
    // persistent element and its value record are part of the area.
    if (value) {
      destroy_contents(value, mode, true, tsrm_ls);
      if (!mode) copy_free(value, mode);
    }
    element->pDataPtr = NULL;
    if (key_apart(element)) copy_free(const_cast<char *>(element->arKey), mode);
    if (!mode) copy_free(element, mode);
    element = next;
  }
  if (area) copy_free(area, mode);
  if (apart) {
    copy_free(table->arBuckets, mode);
    copy_free(table, mode);
  }
  Z_ARRVAL_P(array) = NULL;
}

void destroy_table(zval *array, int mode, void ***tsrm_ls) {
  destroy_table_of(array, mode, true, tsrm_ls);
}

void destroy_value(zval **place, int mode, void ***tsrm_ls) {
  zval *value = *place;
  if (!value) return;
  destroy_contents(value, mode, false, tsrm_ls);
  copy_free(value, mode);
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
  bool may_cycle;              // the decoded value may hold a cycle
};

data_load *new_data_load(void) {
  data_load *load = static_cast<data_load *>(calloc(1, sizeof(data_load)));
  if (!load) out_of_memory();
  return load;
}

void acquire_unserialize_state(php_unserialize_data_t *state, bool *acquired, void ***tsrm_ls) {
  if (BG(serialize_lock) || !BG(unserialize).level) {
    *state = static_cast<php_unserialize_data_t>(_ecalloc(1, 32));
    if (!BG(serialize_lock)) {
      BG(unserialize).var_hash = *state;
      BG(unserialize).level = 1;
    }
  } else {
    *state = static_cast<php_unserialize_data_t>(BG(unserialize).var_hash);
    ++BG(unserialize).level;
  }
  *acquired = true;
}

void release_unserialize_state(php_unserialize_data_t *state, bool *acquired, void ***tsrm_ls) {
  if (!*acquired) return;
  *acquired = false;
  if (BG(serialize_lock) || !BG(unserialize).level) {
    var_destroy(state);
    _efree(*state);
  } else if (--BG(unserialize).level == 0) {
    var_destroy(state);
    _efree(*state);
    BG(unserialize).var_hash = NULL;
  }
  *state = NULL;
}

// Every value record that value reaches, each once, in *records; each is
// held once more.
static void hold_reachable(zval *value, std::unordered_set<zval *> *seen,
                           std::vector<zval *> *records, void ***tsrm_ls) {
  if (!seen->insert(value).second) return;
  records->push_back(value);
  Z_ADDREF_P(value);
  HashTable *table = Z_TYPE_P(value) == IS_ARRAY ? Z_ARRVAL_P(value) : NULL;
  if (Z_TYPE_P(value) == IS_OBJECT && Z_OBJ_HT_P(value)->get_properties)
    table = Z_OBJPROP_P(value);
  if (!table) return;
  for (Bucket *p = table->pListHead; p; p = p->pListNext)
    hold_reachable(*static_cast<zval **>(p->pData), seen, records, tsrm_ls);
}

// Releases the decoder's result whole. The decoder's "R:" and "r:" can
// make arrays that hold one another in a cycle, which releasing the top
// value alone would leave behind in the engine's memory: when the input
// may hold such records, every record the result reaches is held once more
// while every table is emptied, and then let go.
void release_decoded(zval **temporary, bool may_cycle, void ***tsrm_ls) {
  if (may_cycle) {
    std::vector<zval *> records;
    try {
      std::unordered_set<zval *> seen;
      hold_reachable(*temporary, &seen, &records, tsrm_ls);
    } catch (const std::bad_alloc &) {
      out_of_memory();
    }
    for (zval *record : records) {
      if (Z_TYPE_P(record) == IS_ARRAY) zend_hash_clean(Z_ARRVAL_P(record));
      if (Z_TYPE_P(record) == IS_OBJECT && Z_OBJ_HT_P(record)->get_properties)
        zend_hash_clean(Z_OBJPROP_P(record));
    }
    for (zval *record : records) _zval_ptr_dtor(&record);
  }
  _zval_ptr_dtor(temporary);
}

// The end of the text of the string record whose "s:" is at bytes[i] (the
// closing quote), or 0 when no "LEN:\"" follows there.
static size_t string_text_end(const char *bytes, size_t length, size_t i) {
  size_t j = i + 2, n = 0;
  while (j < length && bytes[j] >= '0' && bytes[j] <= '9' && n <= length) {
    n = n * 10 + static_cast<size_t>(bytes[j] - '0');
    j++;
  }
  if (j == i + 2 || j + 1 >= length || bytes[j] != ':' || bytes[j + 1] != '"') return 0;
  if (n > length - (j + 2)) return 0;
  return j + 2 + n;
}

// Whether the decoded bytes hold a record that names an earlier value ("R:"
// or "r:"), the only way to a cycle. The texts of strings and string keys
// are stepped over by their lengths, so that a text holding "r:" (as in
// "user:") does not count; an object or a custom record, whose names and
// data are not stepped over, counts as yes, and so may bytes after the
// value.
bool may_name_earlier_values(const char *bytes, size_t length) {
  size_t i = 0;
  while (i + 1 < length) {
    char c = bytes[i];
    if (bytes[i + 1] == ':') {
      if (c == 'R' || c == 'r' || c == 'O' || c == 'C') return true;
      size_t end = c == 's' ? string_text_end(bytes, length, i) : 0;
      if (end) {
        i = end + 1;
        continue;
      }
    }
    i++;
  }
  return false;
}

// Undoes, in order, whatever of the load is still set up: the decoder's
// state, the temporary value, the object store, the class table, the buffer
// and the file; and frees a persistent copy that a bailout left half made.
static void release_load(data_load *load, void ***tsrm_ls) {
  release_unserialize_state(&load->state, &load->state_acquired, tsrm_ls);
  if (load->temporary) release_decoded(&load->temporary, load->may_cycle, tsrm_ls);
  load->temporary = NULL;
  if (load->objects_ready) {
    zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
    zend_objects_store_destroy(&EG(objects_store));
    load->objects_ready = false;
  }
  if (load->class_table_swapped) {
    EG(class_table) = load->saved_class_table;
    load->class_table_swapped = false;
  }
  if (load->class_table_ready) {
    zend_hash_destroy(&load->class_table);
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

// The file is opened first and examined afterwards, through what was
// opened, so that nothing can take its place between the check and the
// open. The open does not block: a FIFO without a writer, or a device that
// waits, would otherwise hold module startup up for ever; once open, such a
// thing is refused like a folder. (Windows has neither non-blocking opens
// nor FIFOs in folders; its devices are refused by the same check.)
FILE *open_regular_file(const char *path, const char *mode, int64_t *size) {
  bool binary = strchr(mode, 'b') != NULL;
#ifdef O_NONBLOCK
  (void)binary;
  int descriptor = open(path, O_RDONLY | O_NONBLOCK);
#else
  int descriptor = open(path, O_RDONLY | (binary ? O_BINARY : O_TEXT));
#endif
  if (descriptor < 0) return NULL;
  struct stat info;
  bool regular = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
#ifdef _WIN32
  // The stat record's size is 32 bits there: a file of 4 GiB + N bytes
  // would show N. The descriptor's own length is 64 bits.
  *size = regular ? _filelengthi64(descriptor) : 0;
  if (*size < 0) regular = false;
#else
  *size = static_cast<int64_t>(info.st_size);
#endif
#ifdef O_NONBLOCK
  // Reads of a regular file wait for the disk as usual.
  if (regular) regular = fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) == 0;
#endif
  FILE *stream = regular ? fdopen(descriptor, mode) : NULL;
  if (!stream) close(descriptor);
  return stream;
}

// Opens the file and reads it whole into the load's buffer; false when it
// is not a regular file, cannot be opened, is empty, or holds 2 GiB or more
// (the size the loader works with is a signed 32-bit one).
static bool read_data_file(const char *path, data_load *load, size_t *length, void ***tsrm_ls) {
  (void)tsrm_ls;
  int64_t file_size = 0;
  load->file = open_regular_file(path, "rb", &file_size);
  if (!load->file) return false;
  if (file_size <= 0 || file_size > INT32_MAX) return false;
  size_t size = static_cast<size_t>(file_size);
  // Not enough memory for the buffer ends the process, as every failed
  // persistent allocation does.
  load->buffer = static_cast<char *>(malloc(size));
  if (!load->buffer) out_of_memory();
  *length = fread(load->buffer, 1, size, load->file);
  return true;
}

static zval *new_temporary_value(void) {
  zval_gc_info *record = static_cast<zval_gc_info *>(_emalloc(sizeof(zval_gc_info)));
  record->u.buffered = NULL;
  zval *value = &record->z;
  INIT_PZVAL(value);
  ZVAL_NULL(value);
  return value;
}

// Decodes the buffer with the engine's classes out of sight, in an object
// store of its own. The copy is made while that set-up is in place.
static zval *decode_and_copy(data_load *load, size_t length, uint64_t *counter,
                             void ***tsrm_ls) {
  load->temporary = new_temporary_value();
  acquire_unserialize_state(&load->state, &load->state_acquired, tsrm_ls);
  _zend_hash_init_ex(&load->class_table, 10, NULL, destroy_zend_class, 1, 0);
  load->class_table_ready = true;
  load->saved_class_table = EG(class_table);
  EG(class_table) = &load->class_table;
  load->class_table_swapped = true;
  zend_objects_store_init(&EG(objects_store), 1024);
  load->objects_ready = true;

  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(load->buffer);
  const unsigned char *end = cursor + length;
  int decoded = php_var_unserialize(&load->temporary, &cursor, end, &load->state, tsrm_ls);
  load->may_cycle = decoded && may_name_earlier_values(load->buffer, length);
  release_unserialize_state(&load->state, &load->state_acquired, tsrm_ls);
  if (decoded)
    copy_value_into(&load->copy, load->temporary, COPY_PERSISTENT, counter, NULL, NULL, tsrm_ls);
  zval *result = load->copy;
  load->copy = NULL;
  return result;
}

zval *load_data_file(const char *path, data_load *load, uint64_t *counter, void ***tsrm_ls) {
  size_t length = 0;
  zval *result = NULL;
  if (read_data_file(path, load, &length, tsrm_ls))
    result = decode_and_copy(load, length, counter, tsrm_ls);
  release_load(load, tsrm_ls);
  return result;
}

/* ---- FrozenArray: storage and lookup ---- */

// One instance. The header comes first, so that the engine's object routines
// work on the record. Ownership: source is the instance's own request record
// (never the table it points at); it holds one reference on thawed and on
// owner.
typedef struct _frozen_array_object {
  zend_object std;
  zval *source;  // type IS_ARRAY over the shown table; NULL for a bare instance
  zval *thawed;  // the full request copy, made on first demand
  zval *owner;   // the script value whose table source shows, if any
} frozen_array_object;

static zend_class_entry *frozen_array_ce = NULL;
static zend_object_handlers frozen_array_object_handlers;

// A new request value: null, one reference, no flag, not listed with the
// cycle collector.
static zval *new_request_value(void) {
  zval_gc_info *record = static_cast<zval_gc_info *>(_emalloc(sizeof(zval_gc_info)));
  record->u.buffered = NULL;
  zval *value = &record->z;
  INIT_PZVAL(value);
  ZVAL_NULL(value);
  return value;
}

static frozen_array_object *instance_of(const zval *object, void ***tsrm_ls) {
  return static_cast<frozen_array_object *>(zend_object_store_get_object(object, tsrm_ls));
}

// The shown table, or NULL for an instance without one.
static HashTable *source_table(const frozen_array_object *instance) {
  if (!instance || !instance->source || Z_TYPE_P(instance->source) != IS_ARRAY) return NULL;
  return Z_ARRVAL_P(instance->source);
}

static void frozen_array_dtor(void *object, zend_object_handle handle, void ***tsrm_ls) {
  (void)object, (void)handle, (void)tsrm_ls;
}

// An instance made over a value keeps its source record in the same block,
// right after the instance record: one allocation for the two. A clone's
// source is a block of its own.
typedef struct _frozen_array_block {
  frozen_array_object instance;
  zval_gc_info source;
} frozen_array_block;

// Compared as addresses: a clone's record is no frozen_array_block.
static bool source_in_block(const frozen_array_object *instance) {
  return reinterpret_cast<const char *>(instance->source) ==
         reinterpret_cast<const char *>(instance) + offsetof(frozen_array_block, source);
}

static void frozen_array_free_storage(void *object, void ***tsrm_ls) {
  frozen_array_object *instance = static_cast<frozen_array_object *>(object);
  zend_object_std_dtor(&instance->std, tsrm_ls);
  if (instance->thawed) _zval_ptr_dtor(&instance->thawed);
  instance->thawed = NULL;
  if (instance->owner) _zval_ptr_dtor(&instance->owner);
  instance->owner = NULL;
  if (instance->source && !source_in_block(instance)) _efree(instance->source);
  _efree(instance);
}

// A clone has a source of its own over the same table and shares the owner;
// it makes its own full copy when asked.
static void frozen_array_clone(void *object, void **clone, void ***tsrm_ls) {
  frozen_array_object *instance = static_cast<frozen_array_object *>(object);
  frozen_array_object *fresh =
      static_cast<frozen_array_object *>(_ecalloc(1, sizeof(frozen_array_object)));
  zend_object_std_init(&fresh->std, instance->std.ce, tsrm_ls);
  if (instance->source) {
    fresh->source = new_request_value();
    memcpy(fresh->source, instance->source, sizeof(zval));
  }
  if (instance->owner) {
    Z_ADDREF_P(instance->owner);
    fresh->owner = instance->owner;
  }
  *clone = fresh;
}

// An instance of ce, registered with the object store: over a copy of the
// record of value (type, table, count and flag), or without a source for
// value NULL.
static zend_object_value new_instance(zend_class_entry *ce, const zval *value_shown,
                                      void ***tsrm_ls) {
  frozen_array_object *instance;
  if (value_shown) {
    frozen_array_block *block =
        static_cast<frozen_array_block *>(_ecalloc(1, sizeof(frozen_array_block)));
    instance = &block->instance;
    instance->source = &block->source.z;
    memcpy(instance->source, value_shown, sizeof(zval));
  } else {
    instance = static_cast<frozen_array_object *>(_ecalloc(1, sizeof(frozen_array_object)));
  }
  zend_object_std_init(&instance->std, ce, tsrm_ls);
  zend_object_value value;
  value.handle = zend_objects_store_put(instance, frozen_array_dtor, frozen_array_free_storage,
                                        frozen_array_clone, tsrm_ls);
  value.handlers = &frozen_array_object_handlers;
  return value;
}

extern "C" ZEND_DLEXPORT zend_object_value frozen_array_new(zend_class_entry *ce,
                                                            void ***tsrm_ls) {
  return new_instance(ce, NULL, tsrm_ls);
}

extern "C" ZEND_DLEXPORT zend_class_entry *frozen_array_get_ce(void) { return frozen_array_ce; }

void wrap_value_into(zval *result, const zval *value, void ***tsrm_ls) {
  if (Z_TYPE_P(value) == IS_ARRAY) {
    Z_TYPE_P(result) = IS_OBJECT;
    result->value.obj = new_instance(frozen_array_ce, value, tsrm_ls);
    return;
  }
  result->value = value->value;
  Z_TYPE_P(result) = Z_TYPE_P(value);
  if (Z_TYPE_P(result) == IS_STRING) {
    // A buffer of its own; the terminating zero and inner zeros come along.
    size_t size = static_cast<size_t>(static_cast<zend_uint>(Z_STRLEN_P(value))) + 1;
    Z_STRVAL_P(result) = static_cast<char *>(_emalloc(size));
    memcpy(Z_STRVAL_P(result), Z_STRVAL_P(value), size);
  } else if (Z_TYPE_P(result) > IS_BOOL) {
    // Only inside a script's array: the copy takes its own hold.
    _zval_copy_ctor_func(result);
  }
}

zval *wrap_value(const zval *value, void ***tsrm_ls) {
  zval *result = new_request_value();
  wrap_value_into(result, value, tsrm_ls);
  return result;
}

zval *wrap_value_owned(zval *value, void ***tsrm_ls) {
  zval *result = wrap_value(value, tsrm_ls);
  if (Z_TYPE_P(result) != IS_OBJECT) return result;
  frozen_array_object *instance = instance_of(result, tsrm_ls);
  if (instance->source) {
    Z_ADDREF_P(value);
    instance->owner = value;
  }
  return result;
}

// A copy of a script's reference element as the engine makes one for a
// by-value argument: a new record (one holder, no flag) with a table of its
// own, whose elements gain one holder each. The caller owns it.
static zval *separated_copy(const zval *element) {
  zval *copy = new_request_value();
  memcpy(copy, element, sizeof(zval));
  INIT_PZVAL(copy);
  _zval_copy_ctor_func(copy);
  return copy;
}

// wrap_value for an element read through parent. A nested instance over a
// script's array must keep its table alive however long the script keeps
// the instance, also after parent is gone:
// - an element that is no reference changes only by separation, so a
//   reference on the outer owner keeps its table as it is;
// - a reference element can be reassigned or changed in place through the
//   script's other holders, so the instance shows, and owns, a separated
//   copy of it instead.
// Tables of the data store are never written and need nothing of the kind.
static zval *wrap_element(const zval *element, const frozen_array_object *parent,
                          void ***tsrm_ls) {
  if (!parent->owner || Z_TYPE_P(element) != IS_ARRAY) return wrap_value(element, tsrm_ls);
  // The nested instance holds one reference on what it shows: the outer
  // owner, or the separated copy, which it takes over.
  const zval *shown = element;
  zval *owner = parent->owner;
  if (Z_ISREF_P(element)) {
    owner = separated_copy(element);
    shown = owner;
  } else {
    Z_ADDREF_P(owner);
  }
  zval *result = wrap_value(shown, tsrm_ls);
  instance_of(result, tsrm_ls)->owner = owner;
  return result;
}

// The instance's full request copy, made once and kept. The copy starts with
// exactly one reference, the instance's, so that it goes with the instance.
// An instance without a source gets one empty array, kept the same way.
zval *thawed_table(zval *object, uint64_t *counter, void ***tsrm_ls) {
  frozen_array_object *instance = instance_of(object, tsrm_ls);
  if (instance->thawed) return instance->thawed;
  if (!instance->source) {
    instance->thawed = new_request_value();
    _array_init(instance->thawed, 0);
    return instance->thawed;
  }
  instance->thawed = copy_value(instance->source, COPY_REQUEST, counter, tsrm_ls);
  Z_SET_REFCOUNT_P(instance->thawed, 1);
  return instance->thawed;
}

// Whether key (length counting the zero) is the canonical decimal form of
// an integer (a long); if so *index receives it.
static bool canonical_integer(const char *key, zend_uint key_length, long *index) {
  const char *digits = key[0] == '-' ? key + 1 : key;
  if (*digits < '0' || *digits > '9') return false;
  if (key[key_length - 1] != '\0') return false;
  if (*digits == '0' && key_length > 2) return false;
  const unsigned long limit =
      digits != key ? static_cast<unsigned long>(LONG_MAX) + 1 : static_cast<unsigned long>(LONG_MAX);
  unsigned long value = 0;
  for (const char *p = digits; p < key + key_length - 1; p++) {
    if (*p < '0' || *p > '9') return false;
    unsigned long digit = static_cast<unsigned long>(*p - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (digits != key && value == 0) return false;
  *index = digits != key ? static_cast<long>(0 - value) : static_cast<long>(value);
  return true;
}

// Finds the element that a string key names: a canonical integer text as the
// integer key, any other text as the string key, with the caller's bytes.
int lookup_key(const HashTable *table, const char *key, zend_uint key_length, void **result,
               void ***tsrm_ls) {
  (void)tsrm_ls;
  long index;
  if (canonical_integer(key, key_length, &index))
    return zend_hash_index_find(table, static_cast<zend_ulong>(index), result);
  return zend_hash_find(table, key, key_length, result);
}

// An index or member name as a string or an integer: the caller's value
// when it is one, else a private string copy that *made receives and the
// caller releases. The caller's value never changes.
static zval *string_or_integer(zval *given, zval **made, bool integer_allowed) {
  *made = NULL;
  if (Z_TYPE_P(given) == IS_STRING || (integer_allowed && Z_TYPE_P(given) == IS_LONG))
    return given;
  zval *copy = new_request_value();
  memcpy(copy, given, sizeof(zval));
  INIT_PZVAL(copy);
  if (Z_TYPE_P(copy) > IS_BOOL) _zval_copy_ctor_func(copy);
  _convert_to_string(copy);
  *made = copy;
  return copy;
}

static void release_made(zval **made) {
  if (*made) _zval_ptr_dtor(made);
}

// The element that a prepared index names, or NULL.
static zval *find_element(HashTable *table, const zval *index, void ***tsrm_ls) {
  void *found = NULL;
  int result = FAILURE;
  if (Z_TYPE_P(index) == IS_STRING)
    result = lookup_key(table, Z_STRVAL_P(index), static_cast<zend_uint>(Z_STRLEN_P(index)) + 1,
                        &found, tsrm_ls);
  else if (Z_TYPE_P(index) == IS_LONG)
    result = zend_hash_index_find(table, static_cast<zend_ulong>(Z_LVAL_P(index)), &found);
  return result == SUCCESS && found ? *static_cast<zval **>(found) : NULL;
}

// Moves a fresh value into a method's result: value and type go over, the
// result's own count and flag stay, and the emptied record is released.
static void move_to_result(zval *fresh, zval *return_value) {
  return_value->value = fresh->value;
  Z_TYPE_P(return_value) = Z_TYPE_P(fresh);
  Z_TYPE_P(fresh) = IS_NULL;
  _zval_ptr_dtor(&fresh);
}

// What offsetGet gives for index: the wrapped element (a new value, one
// reference), or NULL for null, after the notice of a miss.
static zval *offset_get(frozen_array_object *instance, zval *index, void ***tsrm_ls) {
  zval *made;
  zval *prepared = string_or_integer(index, &made, true);
  HashTable *table = source_table(instance);
  zval *wrapped = NULL;
  if (table) {
    zval *element = find_element(table, prepared, tsrm_ls);
    if (element)
      wrapped = wrap_element(element, instance, tsrm_ls);
    else if (Z_TYPE_P(prepared) == IS_STRING)
      zend_error(E_NOTICE, "Undefined index: %s", Z_STRVAL_P(prepared));
    else if (Z_TYPE_P(prepared) == IS_LONG)
      zend_error(E_NOTICE, "Undefined offset: %ld", static_cast<long>(Z_LVAL_P(prepared)));
  }
  release_made(&made);
  return wrapped;
}

/* ---- FrozenArray: handlers ---- */

PHP_METHOD(FrozenArray, offsetGet);

// Whether $fa[$index] on an instance of ce means this class's own offsetGet.
// The method is final, but a class registered by another extension could
// still bring a method of its own under that name.
static bool own_offset_get(zend_class_entry *ce, void ***tsrm_ls) {
  if (ce == frozen_array_ce) return true;
  const zend_function *fn = zend_find_method(ce, "offsetget", 9, tsrm_ls);
  return fn && fn->internal_function.handler == zim_FrozenArray_offsetGet;
}

// $fa[$index] for reading does offsetGet's work without the method call:
// the same lookup, notices and result. A class whose offsetGet is another
// method goes the standard way, through that method. Like a property read,
// the value starts at zero references: the engine takes its own.
static zval *frozen_array_read_dimension(zval *object, zval *offset, int type,
                                         void ***tsrm_ls) {
  frozen_array_object *instance = instance_of(object, tsrm_ls);
  if (!offset || !own_offset_get(instance->std.ce, tsrm_ls))
    return zend_std_read_dimension(object, offset, type, tsrm_ls);
  zval *result = offset_get(instance, offset, tsrm_ls);
  if (!result) result = new_request_value();
  Z_SET_REFCOUNT_P(result, 0);
  return result;
}


// The engine takes its own reference on what a property read returns and
// releases it after use, so a value made for the call starts at zero.
static zval *frozen_array_read_property(zval *object, zval *member, int type,
                                        const zend_literal *key, void ***tsrm_ls) {
  (void)type, (void)key;
  frozen_array_object *instance = instance_of(object, tsrm_ls);
  zval *made;
  zval *name = string_or_integer(member, &made, false);
  HashTable *table = source_table(instance);
  zval *element = table ? find_element(table, name, tsrm_ls) : NULL;
  release_made(&made);
  zval *result = element && Z_TYPE_P(element) != IS_NULL ? wrap_element(element, instance, tsrm_ls)
                                                         : new_request_value();
  Z_SET_REFCOUNT_P(result, 0);
  return result;
}

// Throws the refusal of a property write or reference, naming the class and
// the member.
static void refuse_member(zval *object, zval *member, const char *format, void ***tsrm_ls) {
  zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
  zval *made;
  zval *name = string_or_integer(member, &made, false);
  zend_throw_exception_ex(zend_exception_get_default(tsrm_ls), 0, tsrm_ls, format,
                          ce ? ce->name : "FrozenArray", Z_STRVAL_P(name));
  release_made(&made);
}

static void frozen_array_write_property(zval *object, zval *member, zval *value,
                                        const zend_literal *key, void ***tsrm_ls) {
  (void)value, (void)key;
  refuse_member(object, member, "Assigning to '%s::%s' is not allowed", tsrm_ls);
}

static zval **frozen_array_get_property_ptr_ptr(zval *object, zval *member, int type,
                                                const zend_literal *key, void ***tsrm_ls) {
  (void)type, (void)key;
  refuse_member(object, member, "Referencing member variable '%s::%s' is not allowed", tsrm_ls);
  return NULL;
}

static int frozen_array_cast_object(zval *readobj, zval *writeobj, int type, void ***tsrm_ls) {
  switch (type) {
    case IS_LONG:
    case IS_DOUBLE:
    case IS_STRING:
      return zend_std_cast_object_tostring(readobj, writeobj, type, tsrm_ls);
    case IS_BOOL: {
      HashTable *table = source_table(instance_of(readobj, tsrm_ls));
      INIT_PZVAL(writeobj);
      ZVAL_BOOL(writeobj, table && zend_hash_num_elements(table) > 0);
      return SUCCESS;
    }
    default:
      INIT_PZVAL(writeobj);
      ZVAL_NULL(writeobj);
      return FAILURE;
  }
}

// The engine's generic walks (var_dump, print_r, the array cast) see the
// instance's own full copy, never the shared table.
static HashTable *frozen_array_get_properties(zval *object, void ***tsrm_ls) {
  zval *copy = thawed_table(object, NULL, tsrm_ls);
  zend_uchar type = Z_TYPE_P(copy) & IS_CONSTANT_TYPE_MASK;
  return type == IS_ARRAY || type == IS_CONSTANT_ARRAY ? Z_ARRVAL_P(copy) : NULL;
}

/* ---- FrozenArray: methods ---- */

#define FROZEN_ARRAY_INSTANCE() (this_ptr ? instance_of(this_ptr, tsrm_ls) : NULL)

// A method called without an instance reads nothing and gives null.
PHP_METHOD(FrozenArray, __construct) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zend_throw_exception(zend_exception_get_default(tsrm_ls),
                       "Cannot construct object of type FrozenArray", 0, tsrm_ls);
}

PHP_METHOD(FrozenArray, count) {
  (void)ht, (void)return_value_ptr, (void)return_value_used;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "") == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  HashTable *table = source_table(instance);
  ZVAL_LONG(return_value, table ? zend_hash_num_elements(table) : -1);
}

PHP_METHOD(FrozenArray, offsetExists) {
  (void)return_value_ptr, (void)return_value_used;
  zval *index;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "z", &index) == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  zval *made;
  zval *prepared = string_or_integer(index, &made, true);
  HashTable *table = source_table(instance);
  zval *element = table ? find_element(table, prepared, tsrm_ls) : NULL;
  release_made(&made);
  ZVAL_BOOL(return_value, element && Z_TYPE_P(element) != IS_NULL);
}

PHP_METHOD(FrozenArray, offsetGet) {
  (void)return_value_ptr, (void)return_value_used;
  zval *index;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "z", &index) == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  zval *element = offset_get(instance, index, tsrm_ls);
  if (element) move_to_result(element, return_value);
}

PHP_METHOD(FrozenArray, offsetSet) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zend_throw_exception(zend_exception_get_default(tsrm_ls),
                       "Cannot set elements of a FrozenArray", 0, tsrm_ls);
}

PHP_METHOD(FrozenArray, offsetUnset) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zend_throw_exception(zend_exception_get_default(tsrm_ls),
                       "Cannot unset elements of a FrozenArray", 0, tsrm_ls);
}

// An instance without a table shows no elements: "FrozenArray[0]".
PHP_METHOD(FrozenArray, __toString) {
  (void)return_value_ptr, (void)return_value_used;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "") == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  HashTable *table = source_table(instance);
  char text[24];
  int length = ap_php_snprintf(text, sizeof text, "FrozenArray[%u]",
                               table ? static_cast<unsigned>(table->nNumOfElements) : 0u);
  ZVAL_STRINGL_OWNED(return_value, _estrndup(text, static_cast<zend_uint>(length)),
                     length);
}

// The variable's own record, separated from other users unless it is a
// reference, so that changing it changes nothing else.
static zval *separated_variable(zval **slot) {
  zval *value = *slot;
  if (Z_ISREF_P(value) || Z_REFCOUNT_P(value) <= 1) return value;
  zval *copy = new_request_value();
  memcpy(copy, value, sizeof(zval));
  INIT_PZVAL(copy);
  if (Z_TYPE_P(copy) > IS_BOOL) _zval_copy_ctor_func(copy);
  Z_DELREF_P(value);
  *slot = copy;
  return copy;
}

PHP_METHOD(FrozenArray, thaw) {
  (void)return_value_ptr, (void)return_value_used;
  zval **allocated = NULL;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "|Z", &allocated) == FAILURE) return;
  if (!this_ptr) return;
  uint64_t counter = 0;
  zval *copy = thawed_table(this_ptr, &counter, tsrm_ls);
  if (allocated) {
    zval *variable = *allocated;
    if (Z_TYPE_P(variable) != IS_LONG) {
      variable = separated_variable(allocated);
      convert_to_long(variable);
    }
    Z_LVAL_P(variable) = static_cast<long>(static_cast<uint32_t>(counter));
  }
  return_value->value = copy->value;
  Z_TYPE_P(return_value) = Z_TYPE_P(copy);
  zval_copy_ctor(return_value);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_frozen_array_none, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_frozen_array_index, 0, 0, 1)
ZEND_ARG_INFO(0, index)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_frozen_array_set, 0, 0, 2)
ZEND_ARG_INFO(0, index)
ZEND_ARG_INFO(0, newval)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_frozen_array_thaw, 0, 0, 1)
ZEND_ARG_INFO(1, allocated)
ZEND_END_ARG_INFO()

static const zend_function_entry frozen_array_methods[] = {
    PHP_ME(FrozenArray, __construct, arginfo_frozen_array_none, ZEND_ACC_PRIVATE | ZEND_ACC_FINAL)
    PHP_ME(FrozenArray, count, arginfo_frozen_array_none, ZEND_ACC_PUBLIC)
    PHP_ME(FrozenArray, offsetExists, arginfo_frozen_array_index, ZEND_ACC_PUBLIC | ZEND_ACC_FINAL)
    PHP_ME(FrozenArray, offsetGet, arginfo_frozen_array_index, ZEND_ACC_PUBLIC | ZEND_ACC_FINAL)
    PHP_ME(FrozenArray, offsetSet, arginfo_frozen_array_set, ZEND_ACC_PUBLIC | ZEND_ACC_FINAL)
    PHP_ME(FrozenArray, offsetUnset, arginfo_frozen_array_index, ZEND_ACC_PUBLIC | ZEND_ACC_FINAL)
    PHP_ME(FrozenArray, __toString, arginfo_frozen_array_none, ZEND_ACC_PUBLIC)
    PHP_ME(FrozenArray, thaw, arginfo_frozen_array_thaw, ZEND_ACC_PUBLIC)
    PHP_FE_END};

/* ---- FrozenArray: iterator ---- */

// One foreach loop. Ownership: one reference on the iterated object value
// (in the header's data word), which keeps the instance alive, and one on
// current.
typedef struct _frozen_array_iterator {
  zend_object_iterator intern;
  frozen_array_object *object;
  HashPosition position;  // the loop's own; the table's position is never moved
  zval *current;
} frozen_array_iterator;

static HashTable *iterated_table(zend_object_iterator *iter) {
  return source_table(reinterpret_cast<frozen_array_iterator *>(iter)->object);
}

static void frozen_array_iterator_dtor(zend_object_iterator *iter, void ***tsrm_ls) {
  (void)tsrm_ls;
  frozen_array_iterator *it = reinterpret_cast<frozen_array_iterator *>(iter);
  zval *object = static_cast<zval *>(it->intern.data);
  _zval_ptr_dtor(&object);
  if (it->current) _zval_ptr_dtor(&it->current);
  _efree(it);
}

// An instance without a table iterates nothing.
static int frozen_array_iterator_valid(zend_object_iterator *iter, void ***tsrm_ls) {
  (void)tsrm_ls;
  HashTable *table = iterated_table(iter);
  frozen_array_iterator *it = reinterpret_cast<frozen_array_iterator *>(iter);
  if (!table ||
      zend_hash_get_current_key_type_ex(table, &it->position) == HASH_KEY_NON_EXISTANT)
    return FAILURE;
  return SUCCESS;
}

// Whether the next value may go into the record of the previous one: the
// loop let go of it (the iterator's is the only reference, no reference
// flag, not listed with the cycle collector), and the element is wrapped by
// wrap_value alone (see wrap_element).
static bool reusable_current(const frozen_array_iterator *it, const zval *element) {
  const zval *current = it->current;
  return current && Z_REFCOUNT_P(current) == 1 && !Z_ISREF_P(current) &&
         !GC_ZVAL_GET_BUFFERED(current) &&
         (!it->object->owner || Z_TYPE_P(element) != IS_ARRAY);
}

static void frozen_array_iterator_current(zend_object_iterator *iter, zval ***data,
                                          void ***tsrm_ls) {
  frozen_array_iterator *it = reinterpret_cast<frozen_array_iterator *>(iter);
  HashTable *table = iterated_table(iter);
  void *found;
  if (!table || zend_hash_get_current_data_ex(table, &found, &it->position) == FAILURE)
    return;
  const zval *element = *static_cast<zval **>(found);
  if (reusable_current(it, element)) {
    // Nothing else holds the previous value: its record takes the new one,
    // as a release and a fresh record would give, without the allocation.
    zval_dtor(it->current);
    wrap_value_into(it->current, element, tsrm_ls);
  } else {
    if (it->current) _zval_ptr_dtor(&it->current);
    it->current = wrap_element(element, it->object, tsrm_ls);
  }
  *data = &it->current;
}

static void frozen_array_iterator_key(zend_object_iterator *iter, zval *key, void ***tsrm_ls) {
  (void)tsrm_ls;
  frozen_array_iterator *it = reinterpret_cast<frozen_array_iterator *>(iter);
  HashTable *table = iterated_table(iter);
  if (!table) return;
  char *text;
  zend_uint length;
  zend_ulong index;
  switch (zend_hash_get_current_key_ex(table, &text, &length, &index, 1, &it->position)) {
    case HASH_KEY_IS_STRING:
      ZVAL_STRINGL_OWNED(key, text, static_cast<int>(length) - 1);
      break;
    case HASH_KEY_IS_LONG:
      ZVAL_LONG(key, static_cast<long>(index));
      break;
    default:
      break;
  }
}

static void frozen_array_iterator_move_forward(zend_object_iterator *iter, void ***tsrm_ls) {
  (void)tsrm_ls;
  HashTable *table = iterated_table(iter);
  if (table)
    zend_hash_move_forward_ex(table, &reinterpret_cast<frozen_array_iterator *>(iter)->position);
}

static void frozen_array_iterator_rewind(zend_object_iterator *iter, void ***tsrm_ls) {
  (void)tsrm_ls;
  HashTable *table = iterated_table(iter);
  if (table)
    zend_hash_internal_pointer_reset_ex(
        table, &reinterpret_cast<frozen_array_iterator *>(iter)->position);
}

static zend_object_iterator_funcs frozen_array_iterator_funcs = {
    .dtor = frozen_array_iterator_dtor,
    .valid = frozen_array_iterator_valid,
    .get_current_data = frozen_array_iterator_current,
    .get_current_key = frozen_array_iterator_key,
    .move_forward = frozen_array_iterator_move_forward,
    .rewind = frozen_array_iterator_rewind,
    .invalidate_current = NULL,
};

static zend_object_iterator *frozen_array_get_iterator(zend_class_entry *ce, zval *object,
                                                       int by_ref, void ***tsrm_ls) {
  (void)ce;
  frozen_array_object *instance = instance_of(object, tsrm_ls);
  if (by_ref) zend_error(E_ERROR, "An iterator cannot be used with foreach by reference");
  frozen_array_iterator *it =
      static_cast<frozen_array_iterator *>(_emalloc(sizeof(frozen_array_iterator)));
  Z_ADDREF_P(object);
  it->intern.data = object;
  it->intern.funcs = &frozen_array_iterator_funcs;
  it->intern.index = 0;
  it->object = instance;
  it->position = NULL;
  it->current = NULL;
  return &it->intern;
}

/* ---- FrozenArray: class registration ---- */

void register_frozen_array_class(void ***tsrm_ls) {
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "FrozenArray", frozen_array_methods);
  // The engine copies the name when it registers the class, so a copy made
  // here for a name that the interned-string table did not take is freed
  // again afterwards.
  char *own_name = NULL;
  const char *interned = zend_new_interned_string(ce.name, ce.name_length + 1, 0, tsrm_ls);
  if (interned == ce.name) {
    own_name = zend_strndup(ce.name, ce.name_length);
    if (!own_name) out_of_memory();
    interned = own_name;
  }
  ce.name = interned;
  ce.create_object = frozen_array_new;
  ce.get_iterator = frozen_array_get_iterator;
  ce.serialize = zend_class_serialize_deny;
  ce.unserialize = zend_class_unserialize_deny;
  frozen_array_ce = zend_register_internal_class(&ce, tsrm_ls);
  free(own_name);

  memcpy(&frozen_array_object_handlers, zend_get_std_object_handlers(),
         sizeof frozen_array_object_handlers);
  frozen_array_object_handlers.read_property = frozen_array_read_property;
  frozen_array_object_handlers.read_dimension = frozen_array_read_dimension;
  frozen_array_object_handlers.write_property = frozen_array_write_property;
  frozen_array_object_handlers.get_property_ptr_ptr = frozen_array_get_property_ptr_ptr;
  frozen_array_object_handlers.get_properties = frozen_array_get_properties;
  frozen_array_object_handlers.cast_object = frozen_array_cast_object;

  zend_class_implements(frozen_array_ce, tsrm_ls, 1, zend_ce_arrayaccess);
  zend_class_implements(frozen_array_ce, tsrm_ls, 1, spl_ce_Countable);
}
