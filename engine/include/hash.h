// Hash tables: the engine's one container, mapping integer keys and string
// keys to data, in insertion order.
//
// A table has nTableSize slots, a power of two of at least 8, with
// nTableMask = nTableSize - 1. Every element is on the insertion-order list
// and on exactly one chain, the chain of slot h & nTableMask, newest element
// first. Integer keys hash to themselves; a string key of nKeyLength bytes
// (the terminating zero counted) hashes with zend_inline_hash_func. The table
// doubles when it holds more elements than slots.
//
// Memory: a persistent table (persistent = 1) takes its slot array, elements
// and element data from the process allocator, any other table from the
// calling thread's request allocator. Data is copied into the table (nDataSize
// bytes; pointer-size data stays inline in the element) and released with the
// table's element destructor when the element goes away. The slot array is
// allocated at the first insert: arBuckets is NULL until then (and again
// after zend_hash_destroy), and otherwise has nTableSize slots.
//
// Finds and position walks with an external position never write to the
// table, so any number of threads may read one table at once.
#pragma once

#include "types.h"

#define HASH_UPDATE (1 << 0)
#define HASH_ADD (1 << 1)
#define HASH_NEXT_INSERT (1 << 2)

#define HASH_DEL_KEY 0
#define HASH_DEL_INDEX 1

#define HASH_KEY_IS_STRING 1
#define HASH_KEY_IS_LONG 2
#define HASH_KEY_NON_EXISTANT 3

BEGIN_EXTERN_C()

// The string hash (DJB's "times 33" hash) over nKeyLength bytes.
ZEND_API zend_ulong zend_inline_hash_func(const char *arKey, zend_uint nKeyLength);

// Initialises ht for at least nSize elements; pHashFunction is ignored. The
// table owns nothing yet; zend_hash_destroy releases what it comes to hold.
ZEND_API int _zend_hash_init(HashTable *ht, zend_uint nSize, hash_func_t pHashFunction,
                             dtor_func_t pDestructor, zend_bool persistent);
ZEND_API int _zend_hash_init_ex(HashTable *ht, zend_uint nSize, hash_func_t pHashFunction,
                                dtor_func_t pDestructor, zend_bool persistent,
                                zend_bool bApplyProtection);
// Runs the destructor on every element's data in list order, then frees the
// data blocks that are not inline, the key texts that are not stored right
// after their element (tables built by other code keep them in blocks of
// their own, from the table's allocator), the elements and the slot array.
// The table is emptied before the first destructor runs; the record, left
// empty and usable, belongs to the caller.
ZEND_API void zend_hash_destroy(HashTable *ht);
// As destroy, but the table stays usable and empty.
ZEND_API void zend_hash_clean(HashTable *ht);

// String-key insert: HASH_UPDATE replaces existing data (destroying the old),
// HASH_ADD fails (-1) on an existing key. The table copies nDataSize bytes of
// pData; *pDest, when given, receives the address of the stored data. A key
// length of 0 (no room for the terminating zero) is refused with -1, here and
// in every string-key call.
ZEND_API int _zend_hash_add_or_update(HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                      void *pData, zend_uint nDataSize, void **pDest, int flag);
// Integer-key insert (HASH_UPDATE, HASH_ADD) or, with HASH_NEXT_INSERT, insert
// under the next free integer key (h is ignored; -1 when that key is taken,
// which happens only once the next free key has reached LONG_MAX). Keys
// count as signed: inserting key k >= nNextFreeElement moves it to k + 1.
ZEND_API int _zend_hash_index_update_or_next_insert(HashTable *ht, zend_ulong h, void *pData,
                                                    zend_uint nDataSize, void **pDest, int flag);
// Unlinks the element and runs the destructor on its data; -1 when absent.
// Deleting the element at the internal position moves that to the next one.
ZEND_API int zend_hash_del_key_or_index(HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                        zend_ulong h, int flag);

// Finds: 0 on a hit, with *pData the address of the stored data; -1 on a miss.
ZEND_API int zend_hash_find(const HashTable *ht, const char *arKey, zend_uint nKeyLength,
                            void **pData);
// As zend_hash_find, with h the key's hash (zend_inline_hash_func of the
// same bytes), computed once by the caller.
ZEND_API int zend_hash_quick_find(const HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                  zend_ulong h, void **pData);
ZEND_API int zend_hash_index_find(const HashTable *ht, zend_ulong h, void **pData);
// 1 when the key is present, else 0.
ZEND_API int zend_hash_exists(const HashTable *ht, const char *arKey, zend_uint nKeyLength);
ZEND_API int zend_hash_index_exists(const HashTable *ht, zend_ulong h);
ZEND_API int zend_hash_num_elements(const HashTable *ht);

// Walks with a position. The _ex forms take the caller's position and leave
// the table's internal position alone; with pos NULL they use (and the
// reset and move forward write) the internal position instead.
ZEND_API void zend_hash_internal_pointer_reset_ex(HashTable *ht, HashPosition *pos);
ZEND_API int zend_hash_move_forward_ex(HashTable *ht, HashPosition *pos);
// 0 and *pData the current element's data, or -1 past the end.
ZEND_API int zend_hash_get_current_data_ex(HashTable *ht, void **pData, HashPosition *pos);
ZEND_API int zend_hash_get_current_key_type_ex(HashTable *ht, HashPosition *pos);
// HASH_KEY_IS_STRING with *str_index (a request-memory copy the caller frees
// when duplicate is set, else the table's own text) and *str_length (counting
// the zero); HASH_KEY_IS_LONG with *num_index; HASH_KEY_NON_EXISTANT past the
// end.
ZEND_API int zend_hash_get_current_key_ex(const HashTable *ht, char **str_index,
                                          zend_uint *str_length, zend_ulong *num_index,
                                          zend_bool duplicate, HashPosition *pos);

// The current element's key as a value: a request string (the caller
// destroys it) for a string key, an integer, or null past the end.
ZEND_API void zend_hash_get_current_key_zval_ex(const HashTable *ht, zval *key,
                                                HashPosition *pos);

// Whether a string key (nKeyLength counting the zero) is an integer written
// the canonical way: decimal, no leading zero, no "-0", within long. If so
// *idx receives it: the symbol-table calls use that integer key instead.
ZEND_API int zend_handle_numeric_key(const char *key, zend_uint nKeyLength, zend_ulong *idx);

// Inserts every element of source into target (updating equal keys), copying
// size bytes of data and then calling pCopyConstructor on the stored copy.
ZEND_API void zend_hash_copy(HashTable *target, HashTable *source,
                             copy_ctor_func_t pCopyConstructor, void *tmp, zend_uint size);

// For tests: checks every invariant of the table (sizes, counts, list and
// chain links, every element on the chain of its slot, no key twice, each
// string key's stored hash that of its text, integer keys below
// nNextFreeElement). 1 when all hold.
ZEND_API int zend_hash_check_invariants(const HashTable *ht);

END_EXTERN_C()

// zend_inline_hash_func of a text known when the program is compiled, so
// that lookups of fixed names hash nothing.
constexpr zend_ulong zend_hash_constant(const char *arKey, zend_uint nKeyLength) {
  zend_ulong h = 5381;
  for (zend_uint i = 0; i < nKeyLength; i++) h = h * 33 + (zend_ulong)(signed char)arKey[i];
  return h;
}

#define zend_hash_init(ht, n, hf, dtor, persistent) \
  _zend_hash_init((ht), (n), (hf), (dtor), (persistent))
#define zend_hash_add(ht, key, len, data, size, dest) \
  _zend_hash_add_or_update((ht), (key), (len), (data), (size), (dest), HASH_ADD)
#define zend_hash_update(ht, key, len, data, size, dest) \
  _zend_hash_add_or_update((ht), (key), (len), (data), (size), (dest), HASH_UPDATE)
#define zend_hash_index_update(ht, h, data, size, dest)                                     \
  _zend_hash_index_update_or_next_insert((ht), (h), (data), (size), (dest), HASH_UPDATE)
#define zend_hash_next_index_insert(ht, data, size, dest)                                   \
  _zend_hash_index_update_or_next_insert((ht), 0, (data), (size), (dest), HASH_NEXT_INSERT)
#define zend_hash_del(ht, key, len) zend_hash_del_key_or_index((ht), (key), (len), 0, HASH_DEL_KEY)
#define zend_hash_index_del(ht, h) zend_hash_del_key_or_index((ht), NULL, 0, (h), HASH_DEL_INDEX)

// Symbol tables: arrays as scripts index them, where a string key that is
// a canonical integer names the integer key.
static inline int zend_symtable_find(const HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                     void **pData) {
  zend_ulong idx;
  if (zend_handle_numeric_key(arKey, nKeyLength, &idx)) return zend_hash_index_find(ht, idx, pData);
  return zend_hash_find(ht, arKey, nKeyLength, pData);
}
static inline int zend_symtable_exists(const HashTable *ht, const char *arKey,
                                       zend_uint nKeyLength) {
  zend_ulong idx;
  if (zend_handle_numeric_key(arKey, nKeyLength, &idx)) return zend_hash_index_exists(ht, idx);
  return zend_hash_exists(ht, arKey, nKeyLength);
}
static inline int zend_symtable_update(HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                       void *pData, zend_uint nDataSize, void **pDest) {
  zend_ulong idx;
  if (zend_handle_numeric_key(arKey, nKeyLength, &idx))
    return zend_hash_index_update(ht, idx, pData, nDataSize, pDest);
  return zend_hash_update(ht, arKey, nKeyLength, pData, nDataSize, pDest);
}
static inline int zend_symtable_del(HashTable *ht, const char *arKey, zend_uint nKeyLength) {
  zend_ulong idx;
  if (zend_handle_numeric_key(arKey, nKeyLength, &idx)) return zend_hash_index_del(ht, idx);
  return zend_hash_del(ht, arKey, nKeyLength);
}
