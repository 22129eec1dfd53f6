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
ZEND_API zval *zend_alloc_zval(void ***tsrm_ls);

// Gives the value contents of its own (types above IS_BOOL): a string gets a
// new text, an array a new table holding new references on the same element
// values, an object a new reference on the same object.
ZEND_API void _zval_copy_ctor_func(zval *zvalue, void ***tsrm_ls);
// Destroys the value's contents (types above IS_BOOL); the record stays.
ZEND_API void _zval_dtor_func(zval *zvalue, void ***tsrm_ls);
// Releases one reference on *zval_ptr (see above).
ZEND_API void _zval_ptr_dtor(zval **zval_ptr, void ***tsrm_ls);
// _zval_ptr_dtor as a table's element destructor, for tables of zval
// pointers; it finds the calling thread's context itself.
ZEND_API void zval_ptr_dtor_wrapper(void *zval_ptr);

// Adds a reference to the value that p (a zval **) points at: the copy
// constructor for tables of zval pointers, as zend_hash_copy calls it.
ZEND_API void zval_add_ref(void *p);

// Makes arg an empty request array for at least size elements, whose element
// destructor releases zval pointers.
ZEND_API int _array_init(zval *arg, zend_uint size, void ***tsrm_ls);

// A float as the engine's integer: truncated toward zero; outside the 32-bit
// range first reduced modulo 2^32 into it; 0 for INF and NAN.
ZEND_API zend_long zend_dval_to_lval(double d);

// In-place conversions. To a string: an integer in decimal, a float in the
// engine's text form (precision 14, see zend_format_double), true "1", false
// and null "", an array "Array" (with a notice). To an integer: a string by its
// leading decimal digits (leading white space and a sign allowed), clamped to
// the 32-bit range; a float by truncation, wrapping modulo 2^32 out of range,
// 0 for INF and NAN; an array 1 when it has elements. To a float: a string by
// its leading decimal number. To a boolean: "" and "0", 0, 0.0, null and an
// empty array are false.
ZEND_API void _convert_to_string(zval *op, void ***tsrm_ls);
ZEND_API void convert_to_long(zval *op, void ***tsrm_ls);
ZEND_API void convert_to_double(zval *op, void ***tsrm_ls);
ZEND_API void convert_to_boolean(zval *op, void ***tsrm_ls);
ZEND_API void convert_to_null(zval *op, void ***tsrm_ls);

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

// Process start and end of the family (the per-thread collector buffer);
// called once by engine startup and shutdown.
ZEND_API void values_startup(void);
ZEND_API void values_shutdown(void);

END_EXTERN_C()

#define GC_ROOT_BUFFER_MAX_ENTRIES 10000
#define GC_ZVAL_GET_BUFFERED(zv) (((zval_gc_info *)(zv))->u.buffered)
#define ALLOC_ZVAL(zp) ((zp) = zend_alloc_zval(tsrm_ls))
#define ALLOC_INIT_ZVAL(zp) ALLOC_ZVAL(zp)
#define MAKE_STD_ZVAL(zp) ALLOC_ZVAL(zp)
#define zval_copy_ctor(zv) \
  ((Z_TYPE_P(zv) & IS_CONSTANT_TYPE_MASK) > IS_BOOL ? _zval_copy_ctor_func((zv), tsrm_ls) : (void)0)
#define zval_dtor(zv) \
  ((Z_TYPE_P(zv) & IS_CONSTANT_TYPE_MASK) > IS_BOOL ? _zval_dtor_func((zv), tsrm_ls) : (void)0)
#define zval_ptr_dtor(zpp) _zval_ptr_dtor((zpp), tsrm_ls)
#define ZVAL_PTR_DTOR zval_ptr_dtor_wrapper
#define array_init(zv) _array_init((zv), 0, tsrm_ls)
#define convert_to_string(zv) _convert_to_string((zv), tsrm_ls)
