// Hash tables: chained hashing over a power-of-two slot array, every element
// also on a doubly linked insertion-order list (see hash.h).
//
// An element is one Bucket; a string key's text sits right after its Bucket
// in the same block. Data of pointer size lives inline in pDataPtr; other
// data gets a block of its own. All of it comes from the table's allocator:
// the process allocator for a persistent table, the calling thread's request
// allocator otherwise.
//
// The slot array is allocated on the first insert, so an empty table owns no
// memory; when it exists it always has nTableSize slots.
#include "hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory.h"
#include "values.h"

// ---------------------------------------------------------------------------
// Memory

// A persistent table has nowhere to report to when the process is out of
// memory, so the process stops, as the engine's own persistent allocations do.
static void *persistent_alloc(size_t size) {
  void *block = malloc(size);
  if (!block) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  return block;
}

// Never NULL: the request allocator bails out when it cannot give memory.
static void *table_alloc(const HashTable *ht, size_t size) {
  if (size == 0) size = 1;
  return ht->persistent ? persistent_alloc(size) : _emalloc(size);
}

static void table_free(const HashTable *ht, void *block) {
  if (ht->persistent) {
    free(block);
  } else {
    _efree(block);
  }
}

static Bucket **new_slots(const HashTable *ht, zend_uint size) {
  Bucket **slots = (Bucket **)table_alloc(ht, (size_t)size * sizeof(Bucket *));
  memset(slots, 0, (size_t)size * sizeof(Bucket *));
  return slots;
}

// ---------------------------------------------------------------------------
// Keys

// DJB's "times 33" over every byte, the terminating zero included. The
// target's char is signed, so bytes above 127 add as negative numbers; the
// cast keeps hash values the same on platforms whose char is unsigned.
static inline zend_ulong byte_at(const char *s, zend_uint i) {
  return (zend_ulong)(signed char)s[i];
}

// Four bytes a step: h * 33^4 + c0 * 33^3 + c1 * 33^2 + c2 * 33 + c3 is
// the same sum modulo 2^32 as four single steps, with a shorter chain of
// dependent operations.
static inline zend_ulong hash_key(const char *arKey, zend_uint nKeyLength) {
  zend_ulong h = 5381;
  zend_uint i = 0;
  for (; nKeyLength - i >= 4; i += 4) {
    h = h * 1185921u + byte_at(arKey, i) * 35937u + byte_at(arKey, i + 1) * 1089u +
        byte_at(arKey, i + 2) * 33u + byte_at(arKey, i + 3);
  }
  for (; i < nKeyLength; i++) h = h * 33 + byte_at(arKey, i);
  return h;
}

ZEND_API zend_ulong zend_inline_hash_func(const char *arKey, zend_uint nKeyLength) {
  return hash_key(arKey, nKeyLength);
}

static inline bool key_inline(const Bucket *p) { return p->arKey == (const char *)(p + 1); }
static inline bool data_inline(const Bucket *p) { return p->pData == &p->pDataPtr; }

static inline bool same_key(const Bucket *a, const Bucket *b) {
  return a->h == b->h && a->nKeyLength == b->nKeyLength &&
         (a->nKeyLength == 0 || memcmp(a->arKey, b->arKey, a->nKeyLength) == 0);
}

static Bucket *find_string(const HashTable *ht, const char *arKey, zend_uint nKeyLength,
                           zend_ulong h) {
  if (!ht->arBuckets) return NULL;
  for (Bucket *p = ht->arBuckets[h & ht->nTableMask]; p; p = p->pNext) {
    if (p->h == h && p->nKeyLength == nKeyLength &&
        (p->arKey == arKey || memcmp(p->arKey, arKey, nKeyLength) == 0)) {
      return p;
    }
  }
  return NULL;
}

static Bucket *find_index(const HashTable *ht, zend_ulong h) {
  if (!ht->arBuckets) return NULL;
  for (Bucket *p = ht->arBuckets[h & ht->nTableMask]; p; p = p->pNext) {
    if (p->h == h && p->nKeyLength == 0) return p;
  }
  return NULL;
}

// ---------------------------------------------------------------------------
// Links

// Newest first on the chain, last on the list.
static void link_bucket(HashTable *ht, Bucket *p) {
  Bucket **slot = &ht->arBuckets[p->h & ht->nTableMask];
  p->pLast = NULL;
  p->pNext = *slot;
  if (p->pNext) p->pNext->pLast = p;
  *slot = p;

  p->pListNext = NULL;
  p->pListLast = ht->pListTail;
  if (ht->pListTail) {
    ht->pListTail->pListNext = p;
  } else {
    ht->pListHead = p;
  }
  ht->pListTail = p;
  if (!ht->pInternalPointer) ht->pInternalPointer = p;
}

static void unlink_bucket(HashTable *ht, Bucket *p) {
  if (p->pLast) {
    p->pLast->pNext = p->pNext;
  } else {
    ht->arBuckets[p->h & ht->nTableMask] = p->pNext;
  }
  if (p->pNext) p->pNext->pLast = p->pLast;

  if (p->pListLast) {
    p->pListLast->pListNext = p->pListNext;
  } else {
    ht->pListHead = p->pListNext;
  }
  if (p->pListNext) {
    p->pListNext->pListLast = p->pListLast;
  } else {
    ht->pListTail = p->pListLast;
  }
  if (ht->pInternalPointer == p) ht->pInternalPointer = p->pListNext;
  ht->nNumOfElements--;
}

// Doubles the slot array and puts every element on its new chain. Walking
// the list in order and pushing each at its chain's head keeps chains newest
// first. The new array is complete before the old one goes, so a failed
// allocation leaves the table as it was.
static void grow(HashTable *ht) {
  if (ht->nTableSize >= 0x80000000u) return;  // the largest size a zend_uint can double to
  zend_uint size = ht->nTableSize << 1;
  Bucket **slots = new_slots(ht, size);
  table_free(ht, ht->arBuckets);
  ht->arBuckets = slots;
  ht->nTableSize = size;
  ht->nTableMask = size - 1;
  for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
    Bucket **slot = &slots[p->h & ht->nTableMask];
    p->pLast = NULL;
    p->pNext = *slot;
    if (p->pNext) p->pNext->pLast = p;
    *slot = p;
  }
}

// ---------------------------------------------------------------------------
// Elements

// A block for data that does not fit inline, NULL for pointer-size data.
static void *data_block(const HashTable *ht, zend_uint nDataSize) {
  return nDataSize == sizeof(void *) ? NULL : table_alloc(ht, nDataSize);
}

static void set_data(Bucket *p, const void *pData, zend_uint nDataSize, void *block) {
  if (!block) {
    memcpy(&p->pDataPtr, pData, sizeof(void *));
    p->pData = &p->pDataPtr;
    return;
  }
  if (nDataSize) memcpy(block, pData, nDataSize);
  p->pDataPtr = NULL;
  p->pData = block;
}

// Runs the destructor, then frees the data block, a key text kept apart from
// the element (tables built by other code do that) and the element.
static void free_bucket(const HashTable *ht, Bucket *p) {
  if (ht->pDestructor) ht->pDestructor(p->pData);
  if (!data_inline(p)) table_free(ht, p->pData);
  if (p->arKey && !key_inline(p)) table_free(ht, (void *)p->arKey);
  table_free(ht, p);
}

// Replaces an element's data. The new block is taken before the old data is
// destroyed, so a failed allocation leaves the element untouched.
static void replace_data(HashTable *ht, Bucket *p, const void *pData, zend_uint nDataSize) {
  void *block = data_block(ht, nDataSize);
  if (ht->pDestructor) ht->pDestructor(p->pData);
  if (!data_inline(p)) table_free(ht, p->pData);
  set_data(p, pData, nDataSize, block);
}

// A new element under a key known to be absent (nKeyLength 0: integer key h).
static void insert(HashTable *ht, const char *arKey, zend_uint nKeyLength, zend_ulong h,
                   const void *pData, zend_uint nDataSize, void **pDest) {
  if (!ht->arBuckets) ht->arBuckets = new_slots(ht, ht->nTableSize);
  Bucket *p = (Bucket *)table_alloc(ht, sizeof(Bucket) + nKeyLength);
  void *block = data_block(ht, nDataSize);
  p->h = h;
  p->nKeyLength = nKeyLength;
  p->arKey = NULL;
  if (nKeyLength) {
    char *key = (char *)(p + 1);
    memcpy(key, arKey, nKeyLength);
    p->arKey = key;
  }
  set_data(p, pData, nDataSize, block);
  link_bucket(ht, p);
  if (pDest) *pDest = p->pData;
  if (++ht->nNumOfElements > ht->nTableSize) grow(ht);
}

static int update_string(HashTable *ht, const char *arKey, zend_uint nKeyLength, zend_ulong h,
                         const void *pData, zend_uint nDataSize, void **pDest, int flag) {
  Bucket *p = find_string(ht, arKey, nKeyLength, h);
  if (!p) {
    insert(ht, arKey, nKeyLength, h, pData, nDataSize, pDest);
    return SUCCESS;
  }
  if (flag & HASH_ADD) return FAILURE;
  replace_data(ht, p, pData, nDataSize);
  if (pDest) *pDest = p->pData;
  return SUCCESS;
}

// Integer keys are the engine's signed integers: a negative key leaves the
// next free key alone, and the next free key stops at the largest integer.
static void note_index(HashTable *ht, zend_ulong h) {
  long key = (long)h;
  if (key >= ht->nNextFreeElement) {
    ht->nNextFreeElement = key < LONG_MAX ? key + 1 : LONG_MAX;
  }
}

// ---------------------------------------------------------------------------
// Life cycle

ZEND_API int _zend_hash_init(HashTable *ht, zend_uint nSize, hash_func_t pHashFunction,
                             dtor_func_t pDestructor, zend_bool persistent) {
  (void)pHashFunction;
  zend_uint size = 8;
  while (size < nSize && size < 0x80000000u) size <<= 1;
  ht->nTableSize = size;
  ht->nTableMask = size - 1;
  ht->nNumOfElements = 0;
  ht->nNextFreeElement = 0;
  ht->pInternalPointer = NULL;
  ht->pListHead = NULL;
  ht->pListTail = NULL;
  ht->arBuckets = NULL;
  ht->pDestructor = pDestructor;
  ht->persistent = persistent;
  ht->nApplyCount = 0;
  ht->bApplyProtection = 1;
  return SUCCESS;
}

ZEND_API int _zend_hash_init_ex(HashTable *ht, zend_uint nSize, hash_func_t pHashFunction,
                                dtor_func_t pDestructor, zend_bool persistent,
                                zend_bool bApplyProtection) {
  _zend_hash_init(ht, nSize, pHashFunction, pDestructor, persistent);
  ht->bApplyProtection = bApplyProtection;
  return SUCCESS;
}

// The table is emptied before any destructor runs, so a destructor that
// looks into the table finds a consistent, empty one.
static Bucket *detach_elements(HashTable *ht) {
  Bucket *head = ht->pListHead;
  ht->pListHead = NULL;
  ht->pListTail = NULL;
  ht->pInternalPointer = NULL;
  ht->nNumOfElements = 0;
  ht->nNextFreeElement = 0;
  return head;
}

static void free_list(const HashTable *ht, Bucket *p) {
  while (p) {
    Bucket *next = p->pListNext;
    free_bucket(ht, p);
    p = next;
  }
}

ZEND_API void zend_hash_destroy(HashTable *ht) {
  Bucket **slots = ht->arBuckets;
  ht->arBuckets = NULL;
  free_list(ht, detach_elements(ht));
  if (slots) table_free(ht, slots);
}

ZEND_API void zend_hash_clean(HashTable *ht) {
  if (ht->arBuckets) memset(ht->arBuckets, 0, (size_t)ht->nTableSize * sizeof(Bucket *));
  free_list(ht, detach_elements(ht));
}

// ---------------------------------------------------------------------------
// Inserts and deletes

ZEND_API int _zend_hash_add_or_update(HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                      void *pData, zend_uint nDataSize, void **pDest, int flag) {
  if (nKeyLength == 0) return FAILURE;  // a string key has at least its terminating zero
  return update_string(ht, arKey, nKeyLength, hash_key(arKey, nKeyLength), pData, nDataSize,
                       pDest, flag);
}

ZEND_API int _zend_hash_index_update_or_next_insert(HashTable *ht, zend_ulong h, void *pData,
                                                    zend_uint nDataSize, void **pDest, int flag) {
  if (flag & HASH_NEXT_INSERT) h = (zend_ulong)ht->nNextFreeElement;
  Bucket *p = find_index(ht, h);
  if (p) {
    if (flag & (HASH_ADD | HASH_NEXT_INSERT)) return FAILURE;
    replace_data(ht, p, pData, nDataSize);
    if (pDest) *pDest = p->pData;
    return SUCCESS;
  }
  // Noted before the insert: should the insert bail out while growing, the
  // element is in and the next free key already past it.
  note_index(ht, h);
  insert(ht, NULL, 0, h, pData, nDataSize, pDest);
  return SUCCESS;
}

ZEND_API int zend_hash_del_key_or_index(HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                        zend_ulong h, int flag) {
  Bucket *p;
  if (flag == HASH_DEL_KEY) {
    if (nKeyLength == 0) return FAILURE;
    p = find_string(ht, arKey, nKeyLength, hash_key(arKey, nKeyLength));
  } else {
    p = find_index(ht, h);
  }
  if (!p) return FAILURE;
  unlink_bucket(ht, p);
  free_bucket(ht, p);
  return SUCCESS;
}

// ---------------------------------------------------------------------------
// Finds

ZEND_API int zend_hash_find(const HashTable *ht, const char *arKey, zend_uint nKeyLength,
                            void **pData) {
  if (nKeyLength == 0) return FAILURE;
  Bucket *p = find_string(ht, arKey, nKeyLength, hash_key(arKey, nKeyLength));
  if (!p) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

ZEND_API int zend_hash_quick_find(const HashTable *ht, const char *arKey, zend_uint nKeyLength,
                                  zend_ulong h, void **pData) {
  if (nKeyLength == 0) return FAILURE;
  Bucket *p = find_string(ht, arKey, nKeyLength, h);
  if (!p) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

ZEND_API int zend_hash_index_find(const HashTable *ht, zend_ulong h, void **pData) {
  Bucket *p = find_index(ht, h);
  if (!p) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

ZEND_API int zend_hash_exists(const HashTable *ht, const char *arKey, zend_uint nKeyLength) {
  if (nKeyLength == 0) return 0;
  return find_string(ht, arKey, nKeyLength, hash_key(arKey, nKeyLength)) != NULL;
}

ZEND_API int zend_hash_index_exists(const HashTable *ht, zend_ulong h) {
  return find_index(ht, h) != NULL;
}

ZEND_API int zend_hash_num_elements(const HashTable *ht) {
  return (int)ht->nNumOfElements;
}

// ---------------------------------------------------------------------------
// Walks

// The position a walk uses: the caller's, or the table's own when pos is NULL.
static inline Bucket *position_of(const HashTable *ht, const HashPosition *pos) {
  return pos ? *pos : ht->pInternalPointer;
}

ZEND_API void zend_hash_internal_pointer_reset_ex(HashTable *ht, HashPosition *pos) {
  if (pos) {
    *pos = ht->pListHead;
  } else {
    ht->pInternalPointer = ht->pListHead;
  }
}

ZEND_API int zend_hash_move_forward_ex(HashTable *ht, HashPosition *pos) {
  HashPosition *current = pos ? pos : &ht->pInternalPointer;
  if (!*current) return FAILURE;
  *current = (*current)->pListNext;
  return SUCCESS;
}

ZEND_API int zend_hash_get_current_data_ex(HashTable *ht, void **pData, HashPosition *pos) {
  Bucket *p = position_of(ht, pos);
  if (!p) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

ZEND_API int zend_hash_get_current_key_type_ex(HashTable *ht, HashPosition *pos) {
  Bucket *p = position_of(ht, pos);
  if (!p) return HASH_KEY_NON_EXISTANT;
  return p->nKeyLength ? HASH_KEY_IS_STRING : HASH_KEY_IS_LONG;
}

ZEND_API int zend_hash_get_current_key_ex(const HashTable *ht, char **str_index,
                                          zend_uint *str_length, zend_ulong *num_index,
                                          zend_bool duplicate, HashPosition *pos) {
  Bucket *p = position_of(ht, pos);
  if (!p) return HASH_KEY_NON_EXISTANT;
  if (p->nKeyLength == 0) {
    if (num_index) *num_index = p->h;
    return HASH_KEY_IS_LONG;
  }
  if (str_index) {
    *str_index = duplicate ? _estrndup(p->arKey, p->nKeyLength - 1) : (char *)p->arKey;
  }
  if (str_length) *str_length = p->nKeyLength;
  return HASH_KEY_IS_STRING;
}

// ---------------------------------------------------------------------------
// Copy

ZEND_API void zend_hash_copy(HashTable *target, HashTable *source,
                             copy_ctor_func_t pCopyConstructor, void *tmp, zend_uint size) {
  (void)tmp;
  for (Bucket *p = source->pListHead; p; p = p->pListNext) {
    void *stored = NULL;
    if (p->nKeyLength) {
      update_string(target, p->arKey, p->nKeyLength, p->h, p->pData, size, &stored, HASH_UPDATE);
    } else {
      _zend_hash_index_update_or_next_insert(target, p->h, p->pData, size, &stored, HASH_UPDATE);
    }
    if (pCopyConstructor) pCopyConstructor(stored);
  }
}

// ---------------------------------------------------------------------------
// Invariant checks (for tests). Every walk is bounded by the element count,
// so a broken table fails the check instead of hanging it.

static bool size_holds(const HashTable *ht) {
  zend_uint n = ht->nTableSize;
  if (n < 8 || (n & (n - 1)) != 0 || ht->nTableMask != n - 1) return false;
  if (ht->arBuckets) return true;
  return ht->nNumOfElements == 0 && !ht->pListHead && !ht->pListTail && !ht->pInternalPointer;
}

// p is on the chain of slot h & mask, and no other element there has its key.
static bool on_own_chain(const HashTable *ht, const Bucket *p) {
  zend_uint steps = 0;
  bool seen = false;
  for (const Bucket *q = ht->arBuckets[p->h & ht->nTableMask]; q; q = q->pNext) {
    if (++steps > ht->nNumOfElements) return false;
    if (q == p) {
      seen = true;
    } else if (same_key(q, p)) {
      return false;
    }
  }
  return seen;
}

static bool element_holds(const HashTable *ht, const Bucket *p) {
  if (!p->pData) return false;
  if (p->nKeyLength) {
    if (!p->arKey || p->h != hash_key(p->arKey, p->nKeyLength)) return false;
  } else if ((long)p->h >= ht->nNextFreeElement && ht->nNextFreeElement != LONG_MAX) {
    return false;  // the next insert would land on a key in use
  }
  return on_own_chain(ht, p);
}

// Links both ways, tail, count, every element on its chain, the internal
// position on the list.
static bool list_holds(const HashTable *ht) {
  const Bucket *prev = NULL;
  zend_uint count = 0;
  bool internal_seen = ht->pInternalPointer == NULL;
  for (const Bucket *p = ht->pListHead; p; p = p->pListNext) {
    if (++count > ht->nNumOfElements) return false;
    if (p->pListLast != prev || !element_holds(ht, p)) return false;
    if (p == ht->pInternalPointer) internal_seen = true;
    prev = p;
  }
  return count == ht->nNumOfElements && ht->pListTail == prev && internal_seen;
}

// Chain links both ways, each element on the chain of its slot, and as many
// elements on the chains as on the list.
static bool chains_hold(const HashTable *ht) {
  zend_uint total = 0;
  for (zend_uint i = 0; i < ht->nTableSize; i++) {
    const Bucket *prev = NULL;
    for (const Bucket *q = ht->arBuckets[i]; q; q = q->pNext) {
      if (++total > ht->nNumOfElements) return false;
      if (q->pLast != prev || (q->h & ht->nTableMask) != i) return false;
      prev = q;
    }
  }
  return total == ht->nNumOfElements;
}

ZEND_API int zend_hash_check_invariants(const HashTable *ht) {
  if (!size_holds(ht)) return 0;
  if (!ht->arBuckets) return 1;
  return list_holds(ht) && chains_hold(ht);
}

// ---------------------------------------------------------------------------
// Keys as values, and the symbol tables' key rule

ZEND_API void zend_hash_get_current_key_zval_ex(const HashTable *ht, zval *key,
                                                HashPosition *pos) {
  char *text = NULL;
  zend_uint length = 0;
  zend_ulong index = 0;
  switch (zend_hash_get_current_key_ex(ht, &text, &length, &index, 0, pos)) {
    case HASH_KEY_IS_STRING:
      ZVAL_STRINGL(key, text, length - 1, 1);
      break;
    case HASH_KEY_IS_LONG:
      ZVAL_LONG(key, (long)index);
      break;
    default:
      ZVAL_NULL(key);
  }
}

ZEND_API int zend_handle_numeric_key(const char *key, zend_uint nKeyLength, zend_ulong *idx) {
  if (nKeyLength < 2 || key[nKeyLength - 1] != '\0') return 0;
  const char *digits = key[0] == '-' ? key + 1 : key;
  const char *end = key + nKeyLength - 1;
  if (digits == end || end - digits > MAX_LENGTH_OF_LONG - 2) return 0;
  if (*digits == '0' && end - digits > 1) return 0;
  bool negative = digits != key;
  const unsigned long limit = negative ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
  unsigned long magnitude = 0;
  for (const char *p = digits; p < end; p++) {
    if (*p < '0' || *p > '9') return 0;
    unsigned long digit = (unsigned long)(*p - '0');
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  if (negative && magnitude == 0) return 0;
  *idx = negative ? 0 - magnitude : magnitude;
  return 1;
}
