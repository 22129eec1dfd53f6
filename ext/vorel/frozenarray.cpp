// The FrozenArray class: read-only views on shared tables; and the deep
// copier and the loading of one data file, which the module's startup uses.
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "frozenarray.h"

#include "digest.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <new>
#include <unordered_set>
#include <vector>

extern "C" {
#include "ext/spl/spl_iterators.h"
#include "ext/standard/basic_functions.h"
#include "ext/standard/php_incomplete_class.h"
#include "zend_exceptions.h"
#include "zend_interfaces.h"
}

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

// The reference flag of a value that is only read.
static bool is_reference(const zval *value) { return value->is_ref__gc != 0; }

static void count(uint64_t *counter, uint64_t bytes) {
  if (counter) *counter += bytes;
}

void out_of_memory(void) {
  fputs("Out of memory\n", stderr);
  exit(1);
}

// Bytes of process memory that persistent copies have asked for so far.
static uint64_t persistent_bytes = 0;

uint64_t persistent_copy_bytes(void) { return persistent_bytes; }

static void *copy_alloc(size_t size, int mode) {
  if (!mode) return emalloc(size);
  void *block = malloc(size ? size : 1);
  if (!block) out_of_memory();
  persistent_bytes += size;
  return block;
}

static void copy_free(void *block, int mode) {
  if (mode)
    free(block);
  else
    efree(block);
}

// A table that was never written has no slot array of its own: the engine
// points it at one shared empty slot (with mask 0), the stand-in at none.
// Its copy shares the same, and neither allocates nor frees one.
static bool slots_unset(const HashTable *table) {
  return table->nTableMask == 0 || table->arBuckets == NULL;
}

static size_t slots_size(const HashTable *table) {
  return slots_unset(table) ? 0 : sizeof(Bucket *) * static_cast<size_t>(table->nTableSize);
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
      return sizeof(HashTable) + slots_size(Z_ARRVAL_P(value));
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

// A copy of element (its record, links still the source's) with its key
// text of its own: key length bytes and a zero, right after the element, as
// the engine's own tables keep their keys. An integer key gets an empty
// text. A persistent element goes at memory, in its table's element area; a
// request element is a block of its own. Only the element record is counted
// here.
static Bucket *new_element(const Bucket *element, int mode, uint64_t *counter, char *memory) {
  count(counter, sizeof(Bucket));
  size_t length = element->arKey ? element->nKeyLength : 0;
  Bucket *fresh = mode ? reinterpret_cast<Bucket *>(memory)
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

// A key text that is not in its element's own block (this copier keeps it
// there; the engine's own tables keep interned keys elsewhere).
static bool key_apart(const Bucket *element) {
  return element->arKey && element->arKey != reinterpret_cast<const char *>(element + 1);
}

// The class name that the copier's refusal of an object names: the
// placeholder's recorded name, or the class's own; NULL when there is none.
// Request memory: the caller frees it with efree.
char *object_class_name(const zval *object TSRMLS_DC) {
  zend_class_entry *ce = zend_get_class_entry(object TSRMLS_CC);
  if (!ce) return NULL;
  zend_uint length = 0;
  if (ce == BG(incomplete_class)) return php_lookup_class_name(const_cast<zval *>(object), &length);
  const char *name = NULL;
  const zend_object_handlers *handlers = Z_OBJ_HT_P(object);
  if (handlers && handlers->get_class_name)
    handlers->get_class_name(object, &name, &length, 0 TSRMLS_CC);
  return const_cast<char *>(name);
}

// Persistent data cannot hold objects: a fatal error and a bailout, which
// the data loader's guard catches.
static void refuse_class(const char *name) {
  zend_error(E_ERROR, "Unknown object of type '%s' found in serialized hash",
             name ? name : "Unknown");
  _zend_bailout(const_cast<char *>("ext\\vorel\\frozenarray"), 969);
}

static void refuse_object(const zval *object TSRMLS_DC) {
  char *name = object_class_name(object TSRMLS_CC);
  // The name goes before the bailout: request memory the message borrows.
  char text[256];
  snprintf(text, sizeof text, "%s", name ? name : "Unknown");
  if (name) efree(name);
  refuse_class(text);
}

static void copy_value_into(zval **out, const zval *source, int mode, uint64_t *counter,
                            const copy_path *path, zval *place TSRMLS_DC);

// in_place: the record is a persistent element's value, and its text follows it.
static void make_recursion_marker(zval *copy, int mode, bool in_place) {
  char *text;
  if (in_place) {
    text = contents_after(copy);
    memcpy(text, RECURSION_TEXT, sizeof(RECURSION_TEXT));
  } else if (mode) {
    text = zend_strndup(RECURSION_TEXT, sizeof(RECURSION_TEXT) - 1);
    if (!text) out_of_memory();
  } else {
    text = estrndup(RECURSION_TEXT, sizeof(RECURSION_TEXT) - 1);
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

// Puts fresh at the head of its slot's chain and at the end of the list.
static void link_element(HashTable *copy, Bucket *fresh, zend_uint slot) {
  fresh->pLast = NULL;
  fresh->pNext = copy->arBuckets[slot];
  if (fresh->pNext) fresh->pNext->pLast = fresh;
  copy->arBuckets[slot] = fresh;

  fresh->pListLast = copy->pListTail;
  fresh->pListNext = NULL;
  if (copy->pListTail)
    copy->pListTail->pListNext = fresh;
  else
    copy->pListHead = fresh;
  copy->pListTail = fresh;
}

// Fills the table record *copy (already holding the record of source) with
// copies of source's elements. Each element is on the copy's list and chain
// before its value is copied, so that a copy abandoned half-way by a bailout
// is still a tree that destroy_value can free.
static void copy_elements(HashTable *copy, const HashTable *source, int mode, uint64_t *counter,
                          const copy_path *path TSRMLS_DC) {
  char *area = mode ? new_element_area(source) : NULL;
  zend_uint mask = copy->nTableMask;
  for (const Bucket *element = source->pListHead; element; element = element->pListNext) {
    zend_uint slot = static_cast<zend_uint>(element->h & mask);
    // The slots of a large table are met in no order: the next element's
    // slot is fetched while this one is copied, and the element at the head
    // of the slot after it.
    const Bucket *next = element->pListNext;
    if (next) {
      prefetch_for_write(copy->arBuckets[next->h & mask]);
      if (next->pListNext) prefetch_for_write(&copy->arBuckets[next->pListNext->h & mask]);
    }
    Bucket *fresh = new_element(element, mode, counter, area);
    if (area) area += persistent_element_size(element);
    link_element(copy, fresh, slot);

    fresh->pDataPtr = NULL;
    fresh->pData = &fresh->pDataPtr;
    copy_value_into(reinterpret_cast<zval **>(&fresh->pDataPtr),
                    static_cast<const zval *>(element->pDataPtr), mode, counter, path,
                    mode ? element_value_place(fresh, element) : NULL TSRMLS_CC);
  }
}

// The most a counted persistent copy may take, (size_t)-1 for no limit: the
// data loader's, set for each load (see load_data_file).
static size_t copy_limit = static_cast<size_t>(-1);

// A counted persistent copy (the data loader's) stays within the memory
// limit of the loading, as the decoder's request memory does: a small file
// whose arrays share one another over and over (the decoder's "r:") would
// otherwise copy into far more memory than the machine has. Past the limit
// the load ends as when the decoder runs out: the engine's fatal error,
// then a bailout.
static void check_copy_limit(int mode, const uint64_t *counter) {
  if (!mode || !counter || copy_limit == static_cast<size_t>(-1) || *counter <= copy_limit) return;
  zend_error(E_ERROR, "Allowed memory size of %ld bytes exhausted (tried to allocate %ld bytes)",
             static_cast<long>(copy_limit), static_cast<long>(sizeof(HashTable)));
  _zend_bailout(const_cast<char *>("ext\\vorel\\frozenarray"), 969);
}

// A new table record holding source's record, an empty slot array of the
// same size, and no elements yet. With memory, the record and then the slot
// array go there (after an element's value record); otherwise each is allocated.
static HashTable *new_table_copy(const HashTable *source, int mode, uint64_t *counter,
                                 char *memory) {
  count(counter, sizeof(HashTable));
  HashTable *copy = memory ? reinterpret_cast<HashTable *>(memory)
                           : static_cast<HashTable *>(copy_alloc(sizeof(HashTable), mode));
  memcpy(copy, source, sizeof(HashTable));
  size_t slots = slots_size(source);
  if (slots) {
    count(counter, slots);
    copy->arBuckets = memory ? reinterpret_cast<Bucket **>(copy + 1)
                             : static_cast<Bucket **>(copy_alloc(slots, mode));
    memset(copy->arBuckets, 0, slots);
  }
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
                       const copy_path *path, bool in_place TSRMLS_DC) {
  const HashTable *table = Z_ARRVAL_P(source);
  if (is_reference(source) || on_path(path, table)) {
    make_recursion_marker(copy, mode, in_place);
    return;
  }
  // Until its own table exists the copy shows none, never the source's, so
  // that a bailout here leaves nothing for destroy_value to mistake.
  Z_ARRVAL_P(copy) = NULL;
  check_copy_limit(mode, counter);
  Z_ARRVAL_P(copy) = new_table_copy(table, mode, counter, in_place ? contents_after(copy) : NULL);
  copy_path here = {table, path};
  copy_elements(Z_ARRVAL_P(copy), table, mode, counter, &here TSRMLS_CC);
}

// in_place: the record is a persistent element's value, and its text follows it.
static void copy_string(zval *copy, const zval *source, int mode, uint64_t *counter,
                        bool in_place) {
  if (!Z_STRVAL_P(source)) return;
  // The terminating zero and any zero bytes inside come along.
  size_t size = static_cast<size_t>(static_cast<zend_uint>(Z_STRLEN_P(source))) + 1;
  count(counter, size);
  char *text = in_place ? contents_after(copy) : static_cast<char *>(copy_alloc(size, mode));
  memcpy(text, Z_STRVAL_P(source), size);
  Z_STRVAL_P(copy) = text;
}

// A new record for a copy: a bare one in persistent mode (at place when
// given), a request value with its collector word otherwise.
static zval *new_copy_record(int mode, uint64_t *counter, zval *place) {
  if (mode) {
    count(counter, PERSISTENT_ZVAL_SIZE);
    return place ? place : static_cast<zval *>(copy_alloc(sizeof(zval), mode));
  }
  zval *copy;
  ALLOC_ZVAL(copy);
  return copy;
}

// Stores the new record in *out as soon as it exists, so that a bailout
// further down leaves a tree reachable from the root. place, when given (a
// persistent element's value), is where the record goes, its contents after
// it; otherwise each is allocated.
static void copy_value_into(zval **out, const zval *source, int mode, uint64_t *counter,
                            const copy_path *path, zval *place TSRMLS_DC) {
  zend_uchar type = Z_TYPE_P(source) & IS_CONSTANT_TYPE_MASK;
  // Refused before anything is allocated or shown for it.
  if (mode && type == IS_OBJECT) refuse_object(source TSRMLS_CC);
  zval *copy = new_copy_record(mode, counter, place);
  memcpy(copy, source, sizeof(zval));
  // A request copy is released by the engine's reference counting, and each
  // of its records has exactly one holder: carrying a higher count over from
  // the source would leave it behind when its holder lets go. With one
  // holder a record is no reference either: a flag kept on it would make
  // two arrays that share it (after $b = $copy) share a "reference of one",
  // so that a write through one shows in the other. A persistent copy keeps
  // the source's count and flag; only destroy_value frees it.
  if (!mode) {
    INIT_PZVAL(copy);
  }
  *out = copy;
  switch (type) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      copy_array(copy, source, mode, counter, path, place != NULL TSRMLS_CC);
      break;
    case IS_OBJECT:  // request mode: an object becomes null
      ZVAL_NULL(copy);
      INIT_PZVAL(copy);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      copy_string(copy, source, mode, counter, place != NULL);
      break;
    default:  // the record is the whole value; a resource is a number
      break;
  }
}

zval *copy_value(const zval *source, int mode, uint64_t *counter TSRMLS_DC) {
  zval *copy = NULL;
  copy_value_into(&copy, source, mode, counter, NULL, NULL TSRMLS_CC);
  return copy;
}

HashTable *copy_table(const HashTable *source, int mode, uint64_t *counter TSRMLS_DC) {
  HashTable *copy = new_table_copy(source, mode, counter, NULL);
  copy_path here = {source, NULL};
  copy_elements(copy, source, mode, counter, &here TSRMLS_CC);
  return copy;
}

static void destroy_table_of(zval *array, int mode, bool apart);

// Frees what a value record of a copy owns, not the record itself. What a
// persistent element's value owns lies in its table's element area (see
// the layout above): in_element says the record is one.
static void destroy_contents(zval *value, int mode, bool in_element) {
  bool apart = !(mode && in_element);
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      destroy_table_of(value, mode, apart);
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
static void destroy_table_of(zval *array, int mode, bool apart) {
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
      destroy_contents(value, mode, true);
      if (!mode) copy_free(value, mode);
    }
    element->pDataPtr = NULL;
    if (key_apart(element)) copy_free(const_cast<char *>(element->arKey), mode);
    if (!mode) copy_free(element, mode);
    element = next;
  }
  if (area) copy_free(area, mode);
  if (apart) {
    if (!slots_unset(table)) copy_free(table->arBuckets, mode);
    copy_free(table, mode);
  }
  Z_ARRVAL_P(array) = NULL;
}

void destroy_table(zval *array, int mode) { destroy_table_of(array, mode, true); }

void destroy_value(zval **place, int mode) {
  zval *value = *place;
  if (!value) return;
  destroy_contents(value, mode, false);
  copy_free(value, mode);
  *place = NULL;
}

/* ---- reading one data file ---- */

struct _data_load {
  char *buffer;                // the file's bytes, process memory
  zval *temporary;             // the decoder's result, request memory
  php_unserialize_data_t state;
  bool state_ready;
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

// Every value record that value reaches, each once, in *records; each is
// held once more.
static void hold_reachable(zval *value, std::unordered_set<zval *> *seen,
                           std::vector<zval *> *records TSRMLS_DC) {
  if (!seen->insert(value).second) return;
  records->push_back(value);
  Z_ADDREF_P(value);
  HashTable *table = Z_TYPE_P(value) == IS_ARRAY ? Z_ARRVAL_P(value) : NULL;
  if (Z_TYPE_P(value) == IS_OBJECT && Z_OBJ_HT_P(value)->get_properties)
    table = Z_OBJPROP_P(value);
  if (!table) return;
  for (Bucket *p = table->pListHead; p; p = p->pListNext)
    hold_reachable(*static_cast<zval **>(p->pData), seen, records TSRMLS_CC);
}

// Releases the decoder's result whole. The decoder's "R:" and "r:" can
// make arrays that hold one another in a cycle, which releasing the top
// value alone would leave behind in the engine's memory: when the input
// may hold such records, every record the result reaches is held once more
// while every table is emptied, and then let go.
void release_decoded(zval **temporary, bool may_cycle TSRMLS_DC) {
  if (may_cycle) {
    std::vector<zval *> records;
    try {
      std::unordered_set<zval *> seen;
      hold_reachable(*temporary, &seen, &records TSRMLS_CC);
    } catch (const std::bad_alloc &) {
      out_of_memory();
    }
    for (zval *record : records) {
      if (Z_TYPE_P(record) == IS_ARRAY) zend_hash_clean(Z_ARRVAL_P(record));
      if (Z_TYPE_P(record) == IS_OBJECT && Z_OBJ_HT_P(record)->get_properties)
        zend_hash_clean(Z_OBJPROP_P(record));
    }
    for (zval *record : records) zval_ptr_dtor(&record);
  }
  zval_ptr_dtor(temporary);
}

// The decimal count at bytes[*at], as the records write their lengths,
// held at 2^40 at most (more than any table or string can be); *at moves
// past its digits. false when there is no digit there.
static bool read_count(const char *bytes, size_t length, size_t *at, size_t *count) {
  const size_t most = static_cast<size_t>(1) << 40;
  size_t j = *at, n = 0;
  for (; j < length && bytes[j] >= '0' && bytes[j] <= '9'; j++)
    n = n < most ? n * 10 + static_cast<size_t>(bytes[j] - '0') : most;
  if (j == *at) return false;
  *at = j;
  *count = n;
  return true;
}

// The end of the text of the string record whose type letter is at
// bytes[i] ("s:LEN:\"...\"", or "S:LEN:\"...\"" whose LEN characters may
// each be an escape of three bytes, "\\hh"), with *characters its LEN; 0
// when no such text follows.
static size_t string_text_end(const char *bytes, size_t length, size_t i, size_t *characters) {
  size_t j = i + 2, n = 0;
  if (!read_count(bytes, length, &j, &n)) return 0;
  if (j + 1 >= length || bytes[j] != ':' || bytes[j + 1] != '"') return 0;
  j += 2;
  *characters = n;
  if (bytes[i] == 's') return n > length - j ? 0 : j + n;
  for (; n > 0 && j < length; n--) j += bytes[j] == '\\' ? 3 : 1;
  return n == 0 && j <= length ? j : 0;
}

// What the engine's request allocator takes for a block of size bytes: the
// size rounded up to 8, and the block's header (larger in a debug build).
static size_t request_block(size_t size) {
#if ZEND_DEBUG
  const size_t header = 64;
#else
  const size_t header = 16;
#endif
  return ((size + 7) & ~static_cast<size_t>(7)) + header;
}

// The slot count that the engine gives a table made for count elements.
static size_t table_slots(size_t count) {
  size_t slots = 8;
  while (slots < count && slots < (static_cast<size_t>(1) << 31)) slots <<= 1;
  return slots;
}

// Whether the array record whose count ends at bytes[at] (before its
// ":{") goes on with an element: the engine gives a table its slots, as
// many as the count asks for, only on the first element put in.
static bool array_gets_element(const char *bytes, size_t length, size_t at, size_t count) {
  return count > 0 && at + 2 < length && bytes[at] == ':' && bytes[at + 1] == '{' &&
         bytes[at + 2] != '}';
}

// The decoder's allocation for the record whose type letter is at bytes[i],
// as an array's key (is_key) or as a value: the value's record and the
// decoder's two entries for it; an element for a key, with the key's text
// in it; a string's text; a table, and its slots once it has an element.
static size_t record_cost(const char *bytes, size_t length, size_t i, bool is_key) {
  size_t cost = is_key ? request_block(sizeof(Bucket)) : request_block(sizeof(zval_gc_info)) + 16;
  size_t n = 0, at = i + 2;
  switch (bytes[i]) {
    case 's':
    case 'S':
      if (string_text_end(bytes, length, i, &n))
        cost = is_key ? request_block(sizeof(Bucket) + n + 1) : cost + request_block(n + 1);
      break;
    case 'a':
      if (!read_count(bytes, length, &at, &n)) break;
      cost += request_block(sizeof(HashTable));
      if (array_gets_element(bytes, length, at, n))
        cost += request_block(sizeof(Bucket *) * table_slots(n));
      break;
    default:
      break;
  }
  return cost;
}

// Steps over string texts by their lengths, so that a text holding "r:"
// (as in "user:") or braces does not count; in what serialize() writes,
// every other "X:" (and "N;") is a record. An object or a custom record,
// whose names and data are not stepped over, counts as naming earlier
// values, and so may bytes after the value; their braces count as levels.
// Within an array, records alternate between key and value (an array value's
// own records are a level deeper), which tells the allocation of each.
serialized_shape scan_serialized(const char *bytes, size_t length) {
  serialized_shape shape = {false, 0, NULL, NULL, 0};
  // Whether the next record at each level is a key; levels past the
  // deepest allowed are not told apart (such a text is refused).
  bool next_is_key[VOREL_MAX_DEPTH + 2] = {false};
  size_t depth = 0;
  size_t i = 0;
  while (i < length) {
    char c = bytes[i];
    if (c == '{') {
      if (++depth > shape.depth) shape.depth = depth;
      if (depth == VOREL_MAX_DEPTH + 1 && !shape.too_deep) shape.too_deep = bytes + i;
      if (depth <= VOREL_MAX_DEPTH + 1) next_is_key[depth] = true;
      i++;
      continue;
    }
    if (c == '}') {
      if (depth) depth--;
      i++;
      continue;
    }
    bool record = i + 1 < length && (bytes[i + 1] == ':' || (c == 'N' && bytes[i + 1] == ';'));
    if (!record) {
      i++;
      continue;
    }
    size_t level = depth <= VOREL_MAX_DEPTH + 1 ? depth : VOREL_MAX_DEPTH + 1;
    bool is_key = level > 0 && next_is_key[level];
    if (level > 0) next_is_key[level] = !next_is_key[level];
    shape.decode_bytes += record_cost(bytes, length, i, is_key);
    // "o:" is the decoder's older form of an object record: a stdClass.
    bool object = c == 'O' || c == 'C' || c == 'o';
    if (c == 'R' || c == 'r' || object) shape.names_earlier_values = true;
    if (object && !shape.object) shape.object = bytes + i;
    size_t characters = 0;
    size_t end = c == 's' || c == 'S' ? string_text_end(bytes, length, i, &characters) : 0;
    i = end ? end + 1 : i + 1;
  }
  return shape;
}

// Undoes, in order, whatever of the load is still set up: the decoder's
// state, the temporary value, the object store, the class table and the
// buffer; and frees a persistent copy that a bailout left half made.
static void release_load(data_load *load TSRMLS_DC) {
  if (load->state_ready) {
    PHP_VAR_UNSERIALIZE_DESTROY(load->state);
    load->state_ready = false;
  }
  if (load->temporary) release_decoded(&load->temporary, load->may_cycle TSRMLS_CC);
  load->temporary = NULL;
  if (load->objects_ready) {
    zend_objects_store_free_object_storage(&EG(objects_store) TSRMLS_CC);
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
  destroy_value(&load->copy, COPY_PERSISTENT);
}

void free_data_load(data_load *load TSRMLS_DC) {
  release_load(load TSRMLS_CC);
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

data_file_reading read_data_file(const char *path, char **buffer, size_t *length, int64_t *size) {
  *buffer = NULL;
  *length = 0;
  *size = 0;
  FILE *file = open_regular_file(path, "rb", size);
  if (!file) return DATA_FILE_UNOPENABLE;
  data_file_reading reading = DATA_FILE_READ;
  if (*size <= 0)
    reading = DATA_FILE_EMPTY;
  else if (*size > INT32_MAX)
    reading = DATA_FILE_TOO_LARGE;
  else if (!(*buffer = static_cast<char *>(malloc(static_cast<size_t>(*size)))))
    reading = DATA_FILE_NO_MEMORY;
  else
    *length = fread(*buffer, 1, static_cast<size_t>(*size), file);
  fclose(file);
  return reading;
}

// Reads the file whole into the load's buffer; false when it is not a
// regular file, cannot be opened, is empty, or is too large. Not enough
// memory for the buffer ends the process, as every failed persistent
// allocation does.
static bool read_into_load(const char *path, data_load *load, size_t *length) {
  int64_t size = 0;
  data_file_reading reading = read_data_file(path, &load->buffer, length, &size);
  if (reading == DATA_FILE_NO_MEMORY) out_of_memory();
  return reading == DATA_FILE_READ;
}

// The decoder sees an empty class table, so that every object in the file
// becomes the engine's placeholder instead of running a class's own code,
// and an object store of its own, since none exists before the first
// request. Both go back when the load is released.
static void hide_classes(data_load *load TSRMLS_DC) {
  zend_hash_init(&load->class_table, 10, NULL, ZEND_CLASS_DTOR, 1);
  load->class_table_ready = true;
  load->saved_class_table = EG(class_table);
  EG(class_table) = &load->class_table;
  load->class_table_swapped = true;
  zend_objects_store_init(&EG(objects_store), 1024);
  load->objects_ready = true;
}

void class_name_of_record(const char *record, const char *end, char *name, size_t size) {
  if (record[0] == 'o') {
    snprintf(name, size, "stdClass");
    return;
  }
  snprintf(name, size, "Unknown");
  const char *p = record + 2;
  size_t length = 0;
  while (p < end && *p >= '0' && *p <= '9' && length <= static_cast<size_t>(end - record))
    length = length * 10 + static_cast<size_t>(*p++ - '0');
  if (p + 2 > end || p[0] != ':' || p[1] != '"' || length > static_cast<size_t>(end - (p + 2)))
    return;
  snprintf(name, size, "%.*s", static_cast<int>(length), p + 2);
}

// The engine's own limit must not be met inside its decoder: met there
// during module startup, its error routine, declared not to return,
// returns, and the engine's release build crashes. So the decode is held
// against the loading's limit beforehand, with the most that the text can
// make the decoder allocate; a text that does not fit ends the load as
// running out of memory does: the engine's fatal error, then a bailout.
// (The engine counts its memory in segments of 256 KiB, so a decode that
// ends within one segment of the limit can still meet it.)
static void check_room_for_decode(size_t decode_bytes TSRMLS_DC) {
  if (copy_limit == static_cast<size_t>(-1)) return;
  size_t used = zend_memory_usage(0 TSRMLS_CC);
  if (used <= copy_limit && decode_bytes <= copy_limit - used) return;
  zend_error(E_ERROR, "Allowed memory size of %ld bytes exhausted (tried to allocate %ld bytes)",
             static_cast<long>(copy_limit), static_cast<long>(decode_bytes));
  _zend_bailout(const_cast<char *>("ext\\vorel\\frozenarray"), 969);
}

// Decodes the buffer with the engine's decoder and copies the result into
// process memory while the decoder's set-up is in place. A file nested too
// deep for the decoder's stack is refused unread. So is one that holds an
// object, before the decoder makes it: objects cannot exist before the
// first request (the engine's class tables are not ready for them).
static zval *decode_and_copy(data_load *load, size_t length, uint64_t *counter TSRMLS_DC) {
  serialized_shape shape = scan_serialized(load->buffer, length);
  if (shape.depth > VOREL_MAX_DEPTH) return NULL;
  if (shape.object) {
    char name[256];
    class_name_of_record(shape.object, load->buffer + length, name, sizeof name);
    refuse_class(name);
  }
  check_room_for_decode(shape.decode_bytes TSRMLS_CC);
  ALLOC_INIT_ZVAL(load->temporary);
  PHP_VAR_UNSERIALIZE_INIT(load->state);
  load->state_ready = true;
  hide_classes(load TSRMLS_CC);

  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(load->buffer);
  const unsigned char *end = cursor + length;
  int decoded = php_var_unserialize(&load->temporary, &cursor, end, &load->state TSRMLS_CC);
  load->may_cycle = decoded && shape.names_earlier_values;
  PHP_VAR_UNSERIALIZE_DESTROY(load->state);
  load->state_ready = false;
  if (decoded)
    copy_value_into(&load->copy, load->temporary, COPY_PERSISTENT, counter, NULL,
                    NULL TSRMLS_CC);
  zval *result = load->copy;
  load->copy = NULL;
  return result;
}

zval *load_data_file(const char *path, data_load *load, uint64_t *counter, size_t limit,
                     char *digest TSRMLS_DC) {
  size_t length = 0;
  zval *result = NULL;
  copy_limit = limit;
  if (digest) digest[0] = '\0';
  if (read_into_load(path, load, &length)) {
    if (digest) vorel_digest_bytes(load->buffer, length, digest);
    result = decode_and_copy(load, length, counter TSRMLS_CC);
  }
  release_load(load TSRMLS_CC);
  copy_limit = static_cast<size_t>(-1);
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
  // What a property read gives right after a refused property reference: a
  // reference already, so that the engine, which goes on to make one of it
  // with the exception pending, neither copies nor keeps anything of its
  // own. Freed with the instance, whatever its count.
  zval refused;
} frozen_array_object;

static zend_class_entry *frozen_array_ce = NULL;
static zend_object_handlers frozen_array_object_handlers;

// A new request value: null, one reference, no flag, not listed with the
// cycle collector.
static zend_always_inline zval *new_request_value(void) {
  zval *value;
  ALLOC_INIT_ZVAL(value);
  return value;
}

// The header, and the refused property that every instance keeps.
static void init_instance(frozen_array_object *instance, zend_class_entry *ce TSRMLS_DC) {
  zend_object_std_init(&instance->std, ce TSRMLS_CC);
  INIT_ZVAL(instance->refused);
  Z_SET_ISREF(instance->refused);
}

// The record behind an object value of the class, read straight from the
// thread's object store (what zend_object_store_get_object does, without
// the call on every element read).
static zend_always_inline frozen_array_object *instance_of(const zval *object TSRMLS_DC) {
  return static_cast<frozen_array_object *>(
      EG(objects_store).object_buckets[Z_OBJ_HANDLE_P(object)].bucket.obj.object);
}

// The shown table, or NULL for an instance without one.
static zend_always_inline HashTable *source_table(const frozen_array_object *instance) {
  if (!instance || !instance->source || Z_TYPE_P(instance->source) != IS_ARRAY) return NULL;
  return Z_ARRVAL_P(instance->source);
}

static void frozen_array_dtor(void *object, zend_object_handle handle TSRMLS_DC) {}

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

static void frozen_array_free_storage(void *object TSRMLS_DC) {
  frozen_array_object *instance = static_cast<frozen_array_object *>(object);
  zend_object_std_dtor(&instance->std TSRMLS_CC);
  if (instance->thawed) zval_ptr_dtor(&instance->thawed);
  instance->thawed = NULL;
  if (instance->owner) zval_ptr_dtor(&instance->owner);
  instance->owner = NULL;
  if (instance->source && !source_in_block(instance)) efree(instance->source);
  zval_dtor(&instance->refused);
  efree(instance);
}

// A clone has a source of its own over the same table and shares the owner;
// it makes its own full copy when asked.
static void frozen_array_clone(void *object, void **clone TSRMLS_DC) {
  frozen_array_object *instance = static_cast<frozen_array_object *>(object);
  frozen_array_object *fresh =
      static_cast<frozen_array_object *>(ecalloc(1, sizeof(frozen_array_object)));
  init_instance(fresh, instance->std.ce TSRMLS_CC);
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
static zend_object_value new_instance(zend_class_entry *ce, const zval *value_shown TSRMLS_DC) {
  frozen_array_object *instance;
  if (value_shown) {
    frozen_array_block *block =
        static_cast<frozen_array_block *>(ecalloc(1, sizeof(frozen_array_block)));
    instance = &block->instance;
    instance->source = &block->source.z;
    memcpy(instance->source, value_shown, sizeof(zval));
  } else {
    instance = static_cast<frozen_array_object *>(ecalloc(1, sizeof(frozen_array_object)));
  }
  init_instance(instance, ce TSRMLS_CC);
  zend_object_value value;
  value.handle = zend_objects_store_put(instance, frozen_array_dtor, frozen_array_free_storage,
                                        frozen_array_clone TSRMLS_CC);
  value.handlers = &frozen_array_object_handlers;
  return value;
}

extern "C" ZEND_DLEXPORT zend_object_value frozen_array_new(zend_class_entry *ce TSRMLS_DC) {
  return new_instance(ce, NULL TSRMLS_CC);
}

extern "C" ZEND_DLEXPORT zend_class_entry *frozen_array_get_ce(void) { return frozen_array_ce; }

// Inlined where elements are read; the exported name stays for the module's other file.
static zend_always_inline void wrap_into(zval *result, const zval *value TSRMLS_DC) {
  if (Z_TYPE_P(value) == IS_ARRAY) {
    Z_TYPE_P(result) = IS_OBJECT;
    result->value.obj = new_instance(frozen_array_ce, value TSRMLS_CC);
    return;
  }
  result->value = value->value;
  Z_TYPE_P(result) = Z_TYPE_P(value);
  if (Z_TYPE_P(result) == IS_STRING) {
    // A buffer of its own; the terminating zero and inner zeros come along.
    Z_STRVAL_P(result) = estrndup(Z_STRVAL_P(value), Z_STRLEN_P(value));
  } else if (Z_TYPE_P(result) > IS_BOOL) {
    // Only inside a script's array: the copy takes its own hold.
    zval_copy_ctor(result);
  }
}

void wrap_value_into(zval *result, const zval *value TSRMLS_DC) {
  wrap_into(result, value TSRMLS_CC);
}

zval *wrap_value(const zval *value TSRMLS_DC) {
  zval *result = new_request_value();
  wrap_into(result, value TSRMLS_CC);
  return result;
}

zval *wrap_value_owned(zval *value TSRMLS_DC) {
  zval *result = wrap_value(value TSRMLS_CC);
  if (Z_TYPE_P(result) != IS_OBJECT) return result;
  frozen_array_object *instance = instance_of(result TSRMLS_CC);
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
  zval *copy;
  ALLOC_ZVAL(copy);
  MAKE_COPY_ZVAL(const_cast<zval **>(&element), copy);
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
static zend_always_inline zval *wrap_element(const zval *element,
                                              const frozen_array_object *parent TSRMLS_DC) {
  if (!parent->owner || Z_TYPE_P(element) != IS_ARRAY) return wrap_value(element TSRMLS_CC);
  // The nested instance holds one reference on what it shows: the outer
  // owner, or the separated copy, which it takes over.
  const zval *shown = element;
  zval *owner = parent->owner;
  if (is_reference(element)) {
    owner = separated_copy(element);
    shown = owner;
  } else {
    Z_ADDREF_P(owner);
  }
  zval *result = wrap_value(shown TSRMLS_CC);
  frozen_array_object *nested = instance_of(result TSRMLS_CC);
  nested->owner = owner;
  // The view shows the element as it is, a reference: its full copy is the
  // recursion marker, as the copier makes of every array held by reference.
  if (is_reference(element)) Z_SET_ISREF_P(nested->source);
  return result;
}

// The instance's full request copy, made once and kept. The copy starts with
// exactly one reference, the instance's, so that it goes with the instance.
// An instance without a source gets one empty array, kept the same way.
zval *thawed_table(zval *object, uint64_t *counter TSRMLS_DC) {
  frozen_array_object *instance = instance_of(object TSRMLS_CC);
  if (instance->thawed) return instance->thawed;
  if (!instance->source) {
    instance->thawed = new_request_value();
    array_init(instance->thawed);
    return instance->thawed;
  }
  instance->thawed = copy_value(instance->source, COPY_REQUEST, counter TSRMLS_CC);
  Z_SET_REFCOUNT_P(instance->thawed, 1);
  return instance->thawed;
}

// An index or member name as a string or an integer: the caller's value
// when it is one, else a private string copy that *made receives and the
// caller releases. The caller's value never changes.
static zval *string_or_integer(zval *given, zval **made, bool integer_allowed) {
  *made = NULL;
  if (Z_TYPE_P(given) == IS_STRING || (integer_allowed && Z_TYPE_P(given) == IS_LONG))
    return given;
  zval *copy;
  ALLOC_ZVAL(copy);
  MAKE_COPY_ZVAL(&given, copy);
  convert_to_string(copy);
  *made = copy;
  return copy;
}

static void release_made(zval **made) {
  if (*made) zval_ptr_dtor(made);
}

// The element that a prepared index names, or NULL. A string that is the
// canonical decimal form of an integer names that integer key.
static zend_always_inline zval *find_element(HashTable *table, const zval *index) {
  void *found = NULL;
  int result = FAILURE;
  if (Z_TYPE_P(index) == IS_STRING)
    result = zend_symtable_find(table, Z_STRVAL_P(index), Z_STRLEN_P(index) + 1, &found);
  else if (Z_TYPE_P(index) == IS_LONG)
    result = zend_hash_index_find(table, static_cast<ulong>(Z_LVAL_P(index)), &found);
  return result == SUCCESS && found ? *static_cast<zval **>(found) : NULL;
}

// What offsetGet gives for index: the wrapped element (a new value, one
// reference), or NULL for null, after the notice of a miss.
static zval *offset_get(frozen_array_object *instance, zval *index TSRMLS_DC) {
  zval *made;
  zval *prepared = string_or_integer(index, &made, true);
  HashTable *table = source_table(instance);
  zval *wrapped = NULL;
  if (table) {
    zval *element = find_element(table, prepared);
    if (element)
      wrapped = wrap_element(element, instance TSRMLS_CC);
    else if (Z_TYPE_P(prepared) == IS_STRING)
      zend_error(E_NOTICE, "Undefined index: %s", Z_STRVAL_P(prepared));
    else if (Z_TYPE_P(prepared) == IS_LONG)
      zend_error(E_NOTICE, "Undefined offset: %ld", Z_LVAL_P(prepared));
  }
  release_made(&made);
  return wrapped;
}

/* ---- FrozenArray: handlers ---- */

PHP_METHOD(FrozenArray, offsetGet);

// Whether $fa[$index] on an instance of ce means this class's own offsetGet.
// The method is final, but a class registered by another extension could
// still bring a method of its own under that name.
static bool own_offset_get(zend_class_entry *ce) {
  if (ce == frozen_array_ce) return true;
  zend_function *method = NULL;
  if (zend_hash_find(&ce->function_table, "offsetget", sizeof("offsetget"),
                     reinterpret_cast<void **>(&method)) == FAILURE)
    return false;
  return method->type == ZEND_INTERNAL_FUNCTION &&
         method->internal_function.handler == ZEND_MN(FrozenArray_offsetGet);
}

// $fa[$index] for reading does offsetGet's work without the method call:
// the same lookup, notices and result. A class whose offsetGet is another
// method goes the standard way, through that method. Like a property read,
// the value starts at zero references: the engine takes its own.
static zval *frozen_array_read_dimension(zval *object, zval *offset, int type TSRMLS_DC) {
  frozen_array_object *instance = instance_of(object TSRMLS_CC);
  if (!offset || !own_offset_get(instance->std.ce))
    return std_object_handlers.read_dimension(object, offset, type TSRMLS_CC);
  zval *result = offset_get(instance, offset TSRMLS_CC);
  if (!result) return &EG(uninitialized_zval);
  Z_SET_REFCOUNT_P(result, 0);
  return result;
}

// The engine takes its own reference on what a property read returns and
// releases it after use, so a value made for the call starts at zero.
static zval *frozen_array_read_property(zval *object, zval *member, int type,
                                        const zend_literal *key TSRMLS_DC) {
  frozen_array_object *instance = instance_of(object TSRMLS_CC);
  zval *made;
  zval *name = string_or_integer(member, &made, false);
  HashTable *table = source_table(instance);
  zval *element = table ? find_element(table, name) : NULL;
  release_made(&made);
  // The engine reads the property when get_property_ptr_ptr refused it,
  // with the exception pending: see refused. A miss is the engine's shared
  // null: nothing to allocate or leak.
  if (EG(exception)) return &instance->refused;
  if (!element || Z_TYPE_P(element) == IS_NULL) return &EG(uninitialized_zval);
  zval *result = wrap_element(element, instance TSRMLS_CC);
  Z_SET_REFCOUNT_P(result, 0);
  return result;
}

// Throws the refusal of a property write or reference, naming the class and
// the member.
static void refuse_member(zval *object, zval *member, const char *format TSRMLS_DC) {
  zend_class_entry *ce = zend_get_class_entry(object TSRMLS_CC);
  zval *made;
  zval *name = string_or_integer(member, &made, false);
  zend_throw_exception_ex(zend_exception_get_default(TSRMLS_C), 0 TSRMLS_CC,
                          const_cast<char *>(format), ce ? ce->name : "FrozenArray",
                          Z_STRVAL_P(name));
  release_made(&made);
}

static void frozen_array_write_property(zval *object, zval *member, zval *value,
                                        const zend_literal *key TSRMLS_DC) {
  refuse_member(object, member, "Assigning to '%s::%s' is not allowed" TSRMLS_CC);
}

static zval **frozen_array_get_property_ptr_ptr(zval *object, zval *member, int type,
                                                const zend_literal *key TSRMLS_DC) {
  refuse_member(object, member, "Referencing member variable '%s::%s' is not allowed" TSRMLS_CC);
  return NULL;
}

static int frozen_array_cast_object(zval *readobj, zval *writeobj, int type TSRMLS_DC) {
  switch (type) {
    case IS_LONG:
    case IS_DOUBLE:
    case IS_STRING:
      return zend_std_cast_object_tostring(readobj, writeobj, type TSRMLS_CC);
    case IS_BOOL: {
      HashTable *table = source_table(instance_of(readobj TSRMLS_CC));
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
static HashTable *frozen_array_get_properties(zval *object TSRMLS_DC) {
  zval *copy = thawed_table(object, NULL TSRMLS_CC);
  zend_uchar type = Z_TYPE_P(copy) & IS_CONSTANT_TYPE_MASK;
  return type == IS_ARRAY || type == IS_CONSTANT_ARRAY ? Z_ARRVAL_P(copy) : NULL;
}

/* ---- FrozenArray: methods ---- */

#define FROZEN_ARRAY_INSTANCE() (this_ptr ? instance_of(this_ptr TSRMLS_CC) : NULL)

// Writes are refused with the engine's default exception, code 0.
static void refuse_write(const char *message TSRMLS_DC) {
  zend_throw_exception(zend_exception_get_default(TSRMLS_C), const_cast<char *>(message),
                       0 TSRMLS_CC);
}

// A method called without an instance reads nothing and gives null.
PHP_METHOD(FrozenArray, __construct) {
  refuse_write("Cannot construct object of type FrozenArray" TSRMLS_CC);
}

PHP_METHOD(FrozenArray, count) {
  if (zend_parse_parameters_none() == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  HashTable *table = source_table(instance);
  RETURN_LONG(table ? zend_hash_num_elements(table) : -1);
}

PHP_METHOD(FrozenArray, offsetExists) {
  zval *index;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "z", &index) == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  zval *made;
  zval *prepared = string_or_integer(index, &made, true);
  HashTable *table = source_table(instance);
  zval *element = table ? find_element(table, prepared) : NULL;
  release_made(&made);
  RETURN_BOOL(element && Z_TYPE_P(element) != IS_NULL);
}

PHP_METHOD(FrozenArray, offsetGet) {
  zval *index;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "z", &index) == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  zval *element = offset_get(instance, index TSRMLS_CC);
  if (element) RETURN_ZVAL(element, 0, 1);
}

PHP_METHOD(FrozenArray, offsetSet) { refuse_write("Cannot set elements of a FrozenArray" TSRMLS_CC); }

PHP_METHOD(FrozenArray, offsetUnset) {
  refuse_write("Cannot unset elements of a FrozenArray" TSRMLS_CC);
}

// An instance without a table shows no elements: "FrozenArray[0]".
PHP_METHOD(FrozenArray, __toString) {
  if (zend_parse_parameters_none() == FAILURE) return;
  frozen_array_object *instance = FROZEN_ARRAY_INSTANCE();
  if (!instance) return;
  HashTable *table = source_table(instance);
  char text[32];
  int length = snprintf(text, sizeof text, "FrozenArray[%u]",
                        table ? static_cast<unsigned>(table->nNumOfElements) : 0u);
  RETURN_STRINGL(text, length, 1);
}

PHP_METHOD(FrozenArray, thaw) {
  zval **allocated = NULL;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "|Z", &allocated) == FAILURE) return;
  if (!this_ptr) return;
  uint64_t counter = 0;
  zval *copy = thawed_table(this_ptr, &counter TSRMLS_CC);
  if (allocated) {
    // The argument is by reference: the script's variable gets the count.
    SEPARATE_ZVAL_IF_NOT_REF(allocated);
    zval_dtor(*allocated);
    ZVAL_LONG(*allocated, static_cast<long>(counter));
  }
  RETURN_ZVAL(copy, 1, 0);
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

static frozen_array_iterator *iterator_of(zend_object_iterator *iter) {
  return reinterpret_cast<frozen_array_iterator *>(iter);
}

static HashTable *iterated_table(zend_object_iterator *iter) {
  return source_table(iterator_of(iter)->object);
}

static void frozen_array_iterator_dtor(zend_object_iterator *iter TSRMLS_DC) {
  frozen_array_iterator *it = iterator_of(iter);
  zval *object = static_cast<zval *>(it->intern.data);
  zval_ptr_dtor(&object);
  if (it->current) zval_ptr_dtor(&it->current);
  efree(it);
}

// An instance without a table iterates nothing.
static int frozen_array_iterator_valid(zend_object_iterator *iter TSRMLS_DC) {
  HashTable *table = iterated_table(iter);
  if (!table || zend_hash_get_current_key_type_ex(table, &iterator_of(iter)->position) ==
                    HASH_KEY_NON_EXISTANT)
    return FAILURE;
  return SUCCESS;
}

// Whether the next value may go into the record of the previous one: the
// loop let go of it (the iterator's is the only reference, no reference
// flag, not listed with the cycle collector), and the element is wrapped by
// wrap_value alone (see wrap_element).
static bool reusable_current(const frozen_array_iterator *it, const zval *element) {
  zval *current = it->current;
  return current && Z_REFCOUNT_P(current) == 1 && !Z_ISREF_P(current) &&
         !GC_ZVAL_ADDRESS(current) && (!it->object->owner || Z_TYPE_P(element) != IS_ARRAY);
}

static void frozen_array_iterator_current(zend_object_iterator *iter, zval ***data TSRMLS_DC) {
  frozen_array_iterator *it = iterator_of(iter);
  HashTable *table = iterated_table(iter);
  void *found;
  if (!table || zend_hash_get_current_data_ex(table, &found, &it->position) == FAILURE) return;
  const zval *element = *static_cast<zval **>(found);
  if (reusable_current(it, element)) {
    // Nothing else holds the previous value: its record takes the new one,
    // as a release and a fresh record would give, without the allocation.
    zval_dtor(it->current);
    wrap_into(it->current, element TSRMLS_CC);
  } else {
    if (it->current) zval_ptr_dtor(&it->current);
    it->current = wrap_element(element, it->object TSRMLS_CC);
  }
  *data = &it->current;
}

static void frozen_array_iterator_key(zend_object_iterator *iter, zval *key TSRMLS_DC) {
  HashTable *table = iterated_table(iter);
  if (table) zend_hash_get_current_key_zval_ex(table, key, &iterator_of(iter)->position);
}

static void frozen_array_iterator_move_forward(zend_object_iterator *iter TSRMLS_DC) {
  HashTable *table = iterated_table(iter);
  if (table) zend_hash_move_forward_ex(table, &iterator_of(iter)->position);
}

static void frozen_array_iterator_rewind(zend_object_iterator *iter TSRMLS_DC) {
  HashTable *table = iterated_table(iter);
  if (table) zend_hash_internal_pointer_reset_ex(table, &iterator_of(iter)->position);
}

static zend_object_iterator_funcs frozen_array_iterator_funcs = {
    frozen_array_iterator_dtor,          // dtor
    frozen_array_iterator_valid,         // valid
    frozen_array_iterator_current,       // get_current_data
    frozen_array_iterator_key,           // get_current_key
    frozen_array_iterator_move_forward,  // move_forward
    frozen_array_iterator_rewind,        // rewind
    NULL,                                // invalidate_current
};

static zend_object_iterator *frozen_array_get_iterator(zend_class_entry *ce, zval *object,
                                                       int by_ref TSRMLS_DC) {
  if (by_ref) zend_error(E_ERROR, "An iterator cannot be used with foreach by reference");
  frozen_array_iterator *it =
      static_cast<frozen_array_iterator *>(emalloc(sizeof(frozen_array_iterator)));
  Z_ADDREF_P(object);
  it->intern.data = object;
  it->intern.funcs = &frozen_array_iterator_funcs;
  it->intern.index = 0;
  it->object = instance_of(object TSRMLS_CC);
  it->position = NULL;
  it->current = NULL;
  return &it->intern;
}

/* ---- FrozenArray: class registration ---- */

// The engine destroys its classes at module shutdown: other extensions see
// none from then on.
void forget_frozen_array_class(void) { frozen_array_ce = NULL; }

void register_frozen_array_class(TSRMLS_D) {
  zend_class_entry ce;
  // The engine keeps the class's name: an interned one, or a process-memory
  // copy that the class owns.
  INIT_CLASS_ENTRY(ce, "FrozenArray", frozen_array_methods);
  ce.create_object = frozen_array_new;
  ce.get_iterator = frozen_array_get_iterator;
  ce.serialize = zend_class_serialize_deny;
  ce.unserialize = zend_class_unserialize_deny;
  frozen_array_ce = zend_register_internal_class(&ce TSRMLS_CC);

  memcpy(&frozen_array_object_handlers, zend_get_std_object_handlers(),
         sizeof frozen_array_object_handlers);
  // A script's clone must come out as a FrozenArray record: the store's
  // clone runs frozen_array_clone.
  frozen_array_object_handlers.clone_obj = zend_objects_store_clone_obj;
  frozen_array_object_handlers.read_property = frozen_array_read_property;
  frozen_array_object_handlers.write_property = frozen_array_write_property;
  frozen_array_object_handlers.read_dimension = frozen_array_read_dimension;
  frozen_array_object_handlers.get_property_ptr_ptr = frozen_array_get_property_ptr_ptr;
  frozen_array_object_handlers.get_properties = frozen_array_get_properties;
  frozen_array_object_handlers.cast_object = frozen_array_cast_object;

  zend_class_implements(frozen_array_ce TSRMLS_CC, 1, zend_ce_arrayaccess);
  zend_class_implements(frozen_array_ce TSRMLS_CC, 1, spl_ce_Countable);
}
