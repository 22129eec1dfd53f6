// Values: copying, releasing and converting zvals, and the cycle collector's
// buffer of possible roots.
//
// A request value is allocated as a zval_gc_info (32 bytes) from the request
// allocator; its collector word is NULL while it is not listed in the
// collector's buffer. Releasing a reference (_zval_ptr_dtor) subtracts one
// from the count; at zero the contents are destroyed (types above IS_BOOL),
// the value is taken out of the collector's buffer if it is listed there, and
// the record is freed. An array or object that survives a release is listed
// as a possible root of a cycle. The engine lists possible roots but does not
// collect cycles: cyclic garbage goes with the request's memory.
//
// Conversions work in place on the value they are given and follow the
// engine's rules (see each function).
#pragma once

#include "types.h"

BEGIN_EXTERN_C()

// A new request value: null, count 1, no reference flag, not listed. The
// caller releases it with _zval_ptr_dtor.
ZEND_API zval *zend_alloc_zval();

// Gives the value contents of its own (types above IS_BOOL): a string gets a
// new text, an array a new table holding new references on the same element
// values, an object a new reference on the same object.
ZEND_API void _zval_copy_ctor_func(zval *zvalue);
// Destroys the value's contents (types above IS_BOOL); the record stays.
ZEND_API void _zval_dtor_func(zval *zvalue);
// Releases one reference on *zval_ptr (see above).
ZEND_API void _zval_ptr_dtor(zval **zval_ptr);
// _zval_ptr_dtor as a table's element destructor, for tables of zval
// pointers; it finds the calling thread's context itself.
ZEND_API void zval_ptr_dtor_wrapper(void *zval_ptr);

// Adds a reference to the value that p (a zval **) points at: the copy
// constructor for tables of zval pointers, as zend_hash_copy calls it.
ZEND_API void zval_add_ref(void *p);

// Makes arg an empty request array for at least size elements, whose element
// destructor releases zval pointers.
ZEND_API int _array_init(zval *arg, zend_uint size);

// A float as the engine's integer: truncated toward zero; outside the range
// of long first reduced modulo 2^N into it (N the bits of long: 32 on
// Windows, 64 on Linux); 0 for INF and NAN.
ZEND_API long zend_dval_to_lval(double d);

// In-place conversions. To a string: an integer in decimal, a float in the
// engine's text form (precision 14, see zend_format_double), true "1", false
// and null "", an array "Array" (with a notice). To an integer: a string by its
// leading decimal digits (leading white space and a sign allowed), clamped to
// the range of long; a float by truncation, wrapping modulo 2^N out of range,
// 0 for INF and NAN; an array 1 when it has elements. To a float: a string by
// its leading decimal number. To a boolean: "" and "0", 0, 0.0, null and an
// empty array are false.
ZEND_API void _convert_to_string(zval *op);
ZEND_API void convert_to_long(zval *op);
ZEND_API void convert_to_double(zval *op);
ZEND_API void convert_to_boolean(zval *op);
ZEND_API void convert_to_null(zval *op);

// The engine's text form of a float with the given number of significant
// digits: "%.*G" except that a one-digit mantissa in exponent form keeps
// ".0" (1.0E+25), the exponent has no leading zeros (1.5E-7), and any
// not-a-number is "NAN". Writes at most size bytes with the zero; returns the
// length.
ZEND_API int zend_format_double(double d, int precision, char *buf, size_t size);

// The cycle collector's buffer: per thread, room for GC_ROOT_BUFFER_MAX_ENTRIES
// request values. Only request values (zval_gc_info records) may be listed.
// Lists zv once; when the buffer is full the value is not listed.
ZEND_API void gc_zval_possible_root(zval *zv, void ***tsrm_ls);
// Takes zv out of the buffer and clears its collector word.
ZEND_API void gc_remove_zval_from_buffer(zval *zv, void ***tsrm_ls);
// Number of values listed in the calling thread's buffer.
ZEND_API size_t gc_buffer_count(void ***tsrm_ls);
// For tests: checks the calling thread's buffer (every entry on the list of
// listed values names a value whose collector word points back at it, and
// the count matches). 1 when all holds.
ZEND_API int gc_check_buffer(void ***tsrm_ls);
// Request end: the buffer forgets every entry without touching the values,
// which die with the request's memory.
ZEND_API void gc_request_end(void ***tsrm_ls);

// Array elements by the engine's helpers: the array (an IS_ARRAY value of
// zval pointers) takes a new value made of the scalar, the text (copied when
// duplicate is set, else taken: request memory) or takes the value record
// given (its one reference). key_len counts the zero. SUCCESS or FAILURE.
ZEND_API int add_assoc_long_ex(zval *arg, const char *key, zend_uint key_len, long n);
ZEND_API int add_assoc_double_ex(zval *arg, const char *key, zend_uint key_len, double d);
ZEND_API int add_assoc_bool_ex(zval *arg, const char *key, zend_uint key_len, int b);
ZEND_API int add_assoc_null_ex(zval *arg, const char *key, zend_uint key_len);
ZEND_API int add_assoc_string_ex(zval *arg, const char *key, zend_uint key_len, char *str,
                                 int duplicate);
ZEND_API int add_assoc_stringl_ex(zval *arg, const char *key, zend_uint key_len, char *str,
                                  zend_uint length, int duplicate);
ZEND_API int add_assoc_zval_ex(zval *arg, const char *key, zend_uint key_len, zval *value);
ZEND_API int add_index_long(zval *arg, zend_ulong index, long n);
ZEND_API int add_index_zval(zval *arg, zend_ulong index, zval *value);
ZEND_API int add_next_index_long(zval *arg, long n);
ZEND_API int add_next_index_string(zval *arg, const char *str, int duplicate);
ZEND_API int add_next_index_zval(zval *arg, zval *value);

// Process start and end of the family (the per-thread collector buffer);
// called once by engine startup and shutdown.
ZEND_API void values_startup(void);
ZEND_API void values_shutdown(void);

END_EXTERN_C()

#define GC_ROOT_BUFFER_MAX_ENTRIES 10000
#define GC_ZVAL_GET_BUFFERED(zv) (((zval_gc_info *)(zv))->u.buffered)
#define ALLOC_ZVAL(zp) ((zp) = zend_alloc_zval())
#define ALLOC_INIT_ZVAL(zp) ALLOC_ZVAL(zp)
#define MAKE_STD_ZVAL(zp) ALLOC_ZVAL(zp)
#define zval_copy_ctor(zv) \
  ((Z_TYPE_P(zv) & IS_CONSTANT_TYPE_MASK) > IS_BOOL ? _zval_copy_ctor_func((zv)) : (void)0)
#define zval_dtor(zv) \
  ((Z_TYPE_P(zv) & IS_CONSTANT_TYPE_MASK) > IS_BOOL ? _zval_dtor_func((zv)) : (void)0)
#define zval_ptr_dtor(zpp) _zval_ptr_dtor((zpp))
#define ZVAL_PTR_DTOR zval_ptr_dtor_wrapper
#define array_init(zv) _array_init((zv), 0)
#define convert_to_string(zv) _convert_to_string((zv))

// ---- the engine's value macros -------------------------------------------------

#define Z_LVAL_PP(zpp) Z_LVAL(**(zpp))
#define Z_BVAL_PP(zpp) Z_BVAL(**(zpp))
#define Z_DVAL_PP(zpp) Z_DVAL(**(zpp))
#define Z_STRVAL_PP(zpp) Z_STRVAL(**(zpp))
#define Z_STRLEN_PP(zpp) Z_STRLEN(**(zpp))
#define Z_ARRVAL_PP(zpp) Z_ARRVAL(**(zpp))
#define Z_OBJVAL(z) ((z).value.obj)
#define Z_OBJVAL_P(zp) Z_OBJVAL(*(zp))
#define Z_OBJ_HANDLE_PP(zpp) Z_OBJ_HANDLE(**(zpp))
#define Z_OBJ_HT_PP(zpp) Z_OBJ_HT(**(zpp))
#define Z_REFCOUNT_PP(zpp) Z_REFCOUNT_P(*(zpp))
#define Z_SET_REFCOUNT_PP(zpp, rc) Z_SET_REFCOUNT_P(*(zpp), rc)
#define Z_ADDREF_PP(zpp) Z_ADDREF_P(*(zpp))
#define Z_DELREF_PP(zpp) Z_DELREF_P(*(zpp))
#define Z_ISREF_PP(zpp) Z_ISREF_P(*(zpp))
#define Z_SET_ISREF_PP(zpp) Z_SET_ISREF_P(*(zpp))
#define Z_UNSET_ISREF_PP(zpp) Z_UNSET_ISREF_P(*(zpp))
#define PZVAL_IS_REF(zp) Z_ISREF_P(zp)

#define ZEND_STRL(str) (str), (sizeof(str) - 1)
#define ZEND_STRS(str) (str), (sizeof(str))

// The payload and type of v into z; z's count and flag stay.
#define ZVAL_COPY_VALUE(z, v) ((z)->value = (v)->value, Z_TYPE_P(z) = Z_TYPE_P(v))
// A fresh record: null, count 1, no reference flag.
#define INIT_ZVAL(z) ((z).value.lval = 0, (z).refcount__gc = 1, (z).is_ref__gc = 0, (z).type = IS_NULL)
#define INIT_PZVAL_COPY(z, v) (ZVAL_COPY_VALUE(z, v), INIT_PZVAL(z))

// A string value of l bytes of s: with duplicate set a request-memory copy
// that the value owns, otherwise s itself, which the value then owns (it
// must be request memory).
#define ZVAL_STRINGL(z, s, l, duplicate)                                      \
  do {                                                                        \
    const char *zval_text_ = (s);                                             \
    int zval_length_ = (int)(l);                                              \
    zval *zval_target_ = (z);                                                 \
    Z_STRLEN_P(zval_target_) = zval_length_;                                  \
    Z_STRVAL_P(zval_target_) =                                                \
        (duplicate) ? _estrndup(zval_text_, zval_length_) : (char *)zval_text_; \
    Z_TYPE_P(zval_target_) = IS_STRING;                                       \
  } while (0)
#define ZVAL_STRING(z, s, duplicate)                     \
  do {                                                   \
    const char *zval_cstring_ = (s);                     \
    ZVAL_STRINGL(z, zval_cstring_, strlen(zval_cstring_), duplicate); \
  } while (0)
#define ZVAL_EMPTY_STRING(z) ZVAL_STRINGL(z, "", 0, 1)
// z takes zv's contents: a copy of its own with copy set; with dtor set one
// reference on zv is released afterwards (and, without copy, zv gives its
// contents up to z first, so the release frees nothing z now holds).
#define ZVAL_ZVAL(z, zv, copy, dtor)            \
  do {                                          \
    zval *zval_to_ = (z);                       \
    zval *zval_from_ = (zv);                    \
    ZVAL_COPY_VALUE(zval_to_, zval_from_);      \
    if (copy) zval_copy_ctor(zval_to_);         \
    if (dtor) {                                 \
      if (!(copy)) ZVAL_NULL(zval_from_);       \
      zval_ptr_dtor(&zval_from_);               \
    }                                           \
  } while (0)

// *ppzv becomes a value of its own when others share it: a copy with count
// 1 and no reference flag, the shared one losing this holder's reference.
#define SEPARATE_ZVAL(ppzv)                        \
  do {                                             \
    if (Z_REFCOUNT_PP(ppzv) > 1) {                 \
      zval *zval_shared_ = *(ppzv);                \
      zval *zval_own_;                             \
      Z_DELREF_P(zval_shared_);                    \
      ALLOC_ZVAL(zval_own_);                       \
      INIT_PZVAL_COPY(zval_own_, zval_shared_);    \
      zval_copy_ctor(zval_own_);                   \
      *(ppzv) = zval_own_;                         \
    }                                              \
  } while (0)
#define SEPARATE_ZVAL_IF_NOT_REF(ppzv)        \
  do {                                        \
    if (!Z_ISREF_PP(ppzv)) SEPARATE_ZVAL(ppzv); \
  } while (0)

#define ALLOC_HASHTABLE(ht) ((ht) = (HashTable *)_emalloc(sizeof(HashTable)))
#define FREE_HASHTABLE(ht) _efree(ht)

// The return value of an internal function (return_value in its
// parameters): RETVAL_ sets it, RETURN_ sets it and returns.
#define RETVAL_NULL() ZVAL_NULL(return_value)
#define RETVAL_BOOL(b) ZVAL_BOOL(return_value, b)
#define RETVAL_TRUE ZVAL_BOOL(return_value, 1)
#define RETVAL_FALSE ZVAL_BOOL(return_value, 0)
#define RETVAL_LONG(l) ZVAL_LONG(return_value, l)
#define RETVAL_DOUBLE(d) ZVAL_DOUBLE(return_value, d)
#define RETVAL_STRINGL(s, l, duplicate) ZVAL_STRINGL(return_value, s, l, duplicate)
#define RETVAL_STRING(s, duplicate) ZVAL_STRING(return_value, s, duplicate)
#define RETVAL_EMPTY_STRING() ZVAL_EMPTY_STRING(return_value)
#define RETVAL_ZVAL(zv, copy, dtor) ZVAL_ZVAL(return_value, zv, copy, dtor)

#define RETURN_NULL() \
  {                   \
    RETVAL_NULL();    \
    return;           \
  }
#define RETURN_BOOL(b) \
  {                    \
    RETVAL_BOOL(b);    \
    return;            \
  }
#define RETURN_TRUE \
  {                 \
    RETVAL_TRUE;    \
    return;         \
  }
#define RETURN_FALSE \
  {                  \
    RETVAL_FALSE;    \
    return;          \
  }
#define RETURN_LONG(l) \
  {                    \
    RETVAL_LONG(l);    \
    return;            \
  }
#define RETURN_DOUBLE(d) \
  {                      \
    RETVAL_DOUBLE(d);    \
    return;              \
  }
#define RETURN_STRINGL(s, l, duplicate)  \
  {                                      \
    RETVAL_STRINGL(s, l, duplicate);     \
    return;                              \
  }
#define RETURN_STRING(s, duplicate)  \
  {                                  \
    RETVAL_STRING(s, duplicate);     \
    return;                          \
  }
#define RETURN_EMPTY_STRING() \
  {                           \
    RETVAL_EMPTY_STRING();    \
    return;                   \
  }
#define RETURN_ZVAL(zv, copy, dtor)  \
  {                                  \
    RETVAL_ZVAL(zv, copy, dtor);     \
    return;                          \
  }

#define add_assoc_long(arg, key, n) add_assoc_long_ex((arg), (key), (zend_uint)strlen(key) + 1, (n))
#define add_assoc_double(arg, key, d) \
  add_assoc_double_ex((arg), (key), (zend_uint)strlen(key) + 1, (d))
#define add_assoc_bool(arg, key, b) add_assoc_bool_ex((arg), (key), (zend_uint)strlen(key) + 1, (b))
#define add_assoc_null(arg, key) add_assoc_null_ex((arg), (key), (zend_uint)strlen(key) + 1)
#define add_assoc_string(arg, key, str, duplicate) \
  add_assoc_string_ex((arg), (key), (zend_uint)strlen(key) + 1, (str), (duplicate))
#define add_assoc_stringl(arg, key, str, length, duplicate) \
  add_assoc_stringl_ex((arg), (key), (zend_uint)strlen(key) + 1, (str), (length), (duplicate))
#define add_assoc_zval(arg, key, value) \
  add_assoc_zval_ex((arg), (key), (zend_uint)strlen(key) + 1, (value))

// A new record holding a copy of its own of *ppzv's contents.
#define MAKE_COPY_ZVAL(ppzv, pzv) (INIT_PZVAL_COPY(pzv, *(ppzv)), zval_copy_ctor(pzv))

// The collector's entry of a listed value, with the word's color bits off.
#define GC_COLOR 0x03
#define GC_ADDRESS(v) ((gc_root_buffer *)(((uintptr_t)(v)) & ~(uintptr_t)GC_COLOR))
#define GC_ZVAL_ADDRESS(v) GC_ADDRESS(GC_ZVAL_GET_BUFFERED(v))
