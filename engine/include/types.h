// The engine's records: values, hash tables and their elements, with the
// engine's own layouts.
//
// The engine's integer is the C `long`: 32 bits on 64-bit Windows, the
// target, and 64 bits on Linux. Records that hold one (a value's payload, a
// table's next free key, an element's hash) are laid out around it, so
// Bucket and HashTable are 64 bytes where `long` is 32 bits and 72 where it
// is 64; a value (zval) is 24 bytes either way.
//
// A value (zval) is 24 bytes: a 16-byte payload, a reference count, a type
// code and a reference flag. A value allocated in request memory carries an
// 8-byte collector word after those 24 bytes (zval_gc_info, 32 bytes); a
// persistent value is the bare 24 bytes.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <climits>
#include <cstddef>
#include <cstdint>
}

#include "platform.h"

// The engine's integer is `long` itself; zend_ulong, its unsigned twin,
// holds hash values and integer keys.
typedef unsigned long zend_ulong;
typedef unsigned int zend_uint;
typedef unsigned char zend_uchar;
typedef unsigned char zend_bool;
typedef unsigned short zend_ushort;
typedef unsigned int zend_object_handle;
typedef unsigned int uint;
typedef unsigned long ulong;

// Bytes of the engine's integer: 4 on the Windows target, 8 on Linux.
#ifdef _WIN32
#define SIZEOF_LONG 4
#else
#define SIZEOF_LONG __SIZEOF_LONG__
#endif
static_assert(sizeof(long) == SIZEOF_LONG, "SIZEOF_LONG is the width of long");
// Decimal digits of the longest integer, sign and terminating zero counted.
#if SIZEOF_LONG == 4
#define MAX_LENGTH_OF_LONG 12
#else
#define MAX_LENGTH_OF_LONG 21
#endif

#define SUCCESS 0
#define FAILURE -1

// Type codes. Codes above IS_BOOL own memory.
#define IS_NULL 0
#define IS_LONG 1
#define IS_DOUBLE 2
#define IS_BOOL 3
#define IS_ARRAY 4
#define IS_OBJECT 5
#define IS_STRING 6
#define IS_RESOURCE 7
#define IS_CONSTANT 8
#define IS_CONSTANT_ARRAY 9
#define IS_CONSTANT_TYPE_MASK 0x0f

typedef struct _zval_struct zval;
typedef struct _hashtable HashTable;
typedef struct bucket Bucket;
typedef struct _zend_object_handlers zend_object_handlers;
typedef struct _gc_root_buffer gc_root_buffer;

// Called with the address of an element's data when the element goes away.
typedef void (*dtor_func_t)(void *pDest);
typedef void (*copy_ctor_func_t)(void *pElement);
typedef zend_ulong (*hash_func_t)(const char *arKey, zend_uint nKeyLength);

typedef struct _zend_object_value {
  zend_object_handle handle;
  const zend_object_handlers *handlers;
} zend_object_value;

typedef union _zvalue_value {
  long lval;
  double dval;
  struct {
    char *val;
    int len;  // the terminating zero is not counted
  } str;
  HashTable *ht;
  zend_object_value obj;
} zvalue_value;

struct _zval_struct {
  zvalue_value value;
  zend_uint refcount__gc;
  zend_uchar type;
  zend_uchar is_ref__gc;
};

// A request value: the value and the cycle collector's word, which points at
// the value's entry in the collector's buffer while it is listed there.
typedef struct _zval_gc_info {
  zval z;
  union {
    gc_root_buffer *buffered;
    struct _zval_gc_info *next;
  } u;
} zval_gc_info;

// An element of a hash table. nKeyLength is 0 for an integer key; for a
// string key it counts the terminating zero. pData points at the element's
// data; data of pointer size is kept inline in pDataPtr, with pData pointing
// at that slot.
struct bucket {
  zend_ulong h;
  zend_uint nKeyLength;
  void *pData;
  void *pDataPtr;
  Bucket *pListNext;
  Bucket *pListLast;
  Bucket *pNext;
  Bucket *pLast;
  const char *arKey;
};

// A hash table: nTableSize slots (a power of two, at least 8) with
// nTableMask = nTableSize - 1; every element is on the insertion-order list
// (pListHead .. pListTail) and on exactly one chain, the chain of slot
// h & nTableMask.
struct _hashtable {
  zend_uint nTableSize;
  zend_uint nTableMask;
  zend_uint nNumOfElements;
  long nNextFreeElement;
  Bucket *pInternalPointer;
  Bucket *pListHead;
  Bucket *pListTail;
  Bucket **arBuckets;
  dtor_func_t pDestructor;
  zend_bool persistent;
  unsigned char nApplyCount;
  zend_bool bApplyProtection;
};

typedef Bucket *HashPosition;

static_assert(sizeof(zvalue_value) == 16, "value payload is 16 bytes");
static_assert(sizeof(zval) == 24, "zval is 24 bytes");
static_assert(sizeof(zval_gc_info) == 32, "a request value is 32 bytes");
static_assert(offsetof(zval, refcount__gc) == 16, "zval layout");
static_assert(offsetof(zval, type) == 20, "zval layout");
static_assert(offsetof(zval, is_ref__gc) == 21, "zval layout");
#if SIZEOF_LONG == 4
static_assert(sizeof(Bucket) == 64, "Bucket is 64 bytes");
static_assert(sizeof(HashTable) == 64, "HashTable is 64 bytes");
static_assert(offsetof(HashTable, pInternalPointer) == 16, "HashTable layout");
static_assert(offsetof(HashTable, persistent) == 56, "HashTable layout");
#else
static_assert(sizeof(Bucket) == 72, "Bucket is 72 bytes");
static_assert(sizeof(HashTable) == 72, "HashTable is 72 bytes");
static_assert(offsetof(HashTable, pInternalPointer) == 24, "HashTable layout");
static_assert(offsetof(HashTable, persistent) == 64, "HashTable layout");
#endif

// Accessors used by the engine and the module alike.
#define Z_TYPE(z) ((z).type)
#define Z_TYPE_P(zp) Z_TYPE(*(zp))
#define Z_TYPE_PP(zpp) Z_TYPE(**(zpp))
#define Z_LVAL(z) ((z).value.lval)
#define Z_LVAL_P(zp) Z_LVAL(*(zp))
#define Z_BVAL(z) ((zend_bool)(z).value.lval)
#define Z_BVAL_P(zp) Z_BVAL(*(zp))
#define Z_DVAL(z) ((z).value.dval)
#define Z_DVAL_P(zp) Z_DVAL(*(zp))
#define Z_STRVAL(z) ((z).value.str.val)
#define Z_STRVAL_P(zp) Z_STRVAL(*(zp))
#define Z_STRLEN(z) ((z).value.str.len)
#define Z_STRLEN_P(zp) Z_STRLEN(*(zp))
#define Z_ARRVAL(z) ((z).value.ht)
#define Z_ARRVAL_P(zp) Z_ARRVAL(*(zp))
#define Z_OBJ_HANDLE(z) ((z).value.obj.handle)
#define Z_OBJ_HANDLE_P(zp) Z_OBJ_HANDLE(*(zp))
#define Z_OBJ_HT(z) ((z).value.obj.handlers)
#define Z_OBJ_HT_P(zp) Z_OBJ_HT(*(zp))
#define Z_REFCOUNT_P(zp) ((zp)->refcount__gc)
#define Z_SET_REFCOUNT_P(zp, rc) ((zp)->refcount__gc = (rc))
#define Z_ADDREF_P(zp) (++(zp)->refcount__gc)
#define Z_DELREF_P(zp) (--(zp)->refcount__gc)
#define Z_ISREF_P(zp) ((zp)->is_ref__gc != 0)
#define Z_SET_ISREF_P(zp) ((zp)->is_ref__gc = 1)
#define Z_SET_ISREF(z) Z_SET_ISREF_P(&(z))
#define Z_UNSET_ISREF_P(zp) ((zp)->is_ref__gc = 0)

#define INIT_PZVAL(zp) ((zp)->refcount__gc = 1, (zp)->is_ref__gc = 0)
#define ZVAL_NULL(zp) (Z_TYPE_P(zp) = IS_NULL)
#define ZVAL_LONG(zp, l) (Z_TYPE_P(zp) = IS_LONG, Z_LVAL_P(zp) = (l))
#define ZVAL_DOUBLE(zp, d) (Z_TYPE_P(zp) = IS_DOUBLE, Z_DVAL_P(zp) = (d))
#define ZVAL_BOOL(zp, b) (Z_TYPE_P(zp) = IS_BOOL, Z_LVAL_P(zp) = ((b) != 0))
// Takes ownership of s, a request-memory text of l bytes plus its zero.
#define ZVAL_STRINGL_OWNED(zp, s, l) \
  (Z_TYPE_P(zp) = IS_STRING, Z_STRVAL_P(zp) = (s), Z_STRLEN_P(zp) = (l))
