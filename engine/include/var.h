// Serialization: the engine's text format for values, its decoder and its
// encoder, and the basic per-thread globals that they share.
//
// The format, one record per value:
//   N;                        null
//   b:0; b:1;                 boolean
//   i:-12;                    integer
//   d:0.5; d:1.0E+25; d:INF; d:-INF; d:NAN;   float
//   s:LEN:"BYTES";            string of exactly LEN bytes (the byte after
//                             the closing quote is not looked at)
//   S:LEN:"ESCAPED";          the same, bytes as they stand or \hh
//   a:N:{KEY VALUE ...}       array of N elements; a key is an i: or s: record
//   O:LEN:"CLASS":N:{KEY VALUE ...}   object and its N properties
//   C:LEN:"CLASS":LEN:{DATA}  object whose class writes and reads DATA itself
//   R:N; r:N;                 the value numbered N again, as a reference
//                             (R:, reference flag set) or shared (r:)
// Values are numbered from 1 in the order they start: the top value is 1,
// array elements and object properties count, keys do not, and every record
// takes a number except R:.
//
// An object whose class is not in EG(class_table) becomes an instance of the
// placeholder class __PHP_Incomplete_Class (BG(incomplete_class), which is
// in the process's class table, as in the engine), which keeps the class's
// name in its property __PHP_Incomplete_Class_Name.
#pragma once

#include "objects.h"

#define PHP_INCOMPLETE_CLASS_NAME "__PHP_Incomplete_Class"
#define PHP_INCOMPLETE_CLASS_MAGIC_MEMBER "__PHP_Incomplete_Class_Name"

// The decoder's state: every value decoded so far, in order, for the
// references of later records; decoders running further up or down the
// stack share it. A zero-filled record is an empty state. While a value is
// recorded here the state holds one reference on it (so that no value that
// a later record may name is freed under it); var_destroy gives those back.
struct php_unserialize_data {
  uintptr_t *entries;  // the values by number - 1 (see var.cpp for the tag bit)
  size_t count;
  size_t capacity;
  size_t depth;  // nesting of arrays and objects being decoded
};
typedef struct php_unserialize_data *php_unserialize_data_t;
static_assert(sizeof(struct php_unserialize_data) == 32, "the state record is 32 bytes");

// The encoder's state: the values written so far that a later occurrence
// refers back to (reference sets and objects). Request memory.
typedef struct php_serialize_data *php_serialize_data_t;

// A growing text in request memory; c is zero-terminated once anything was
// appended. The owner frees c with _efree.
typedef struct _smart_str {
  char *c;
  size_t len;
  size_t a;
} smart_str;

typedef struct _php_basic_globals {
  int serialize_lock;  // set while a serializer hook runs: decoders take states of their own
  struct {
    void *var_hash;  // the current php_unserialize_data_t
    unsigned level;  // decoders sharing it
  } unserialize;
  zend_class_entry *incomplete_class;  // __PHP_Incomplete_Class
} php_basic_globals;

BEGIN_EXTERN_C()

extern ZEND_API ts_rsrc_id basic_globals_id;

// Decodes the value that starts at *p into *rval; the input ends at max and
// needs no terminating zero. *rval is a request value made by the caller
// (null). Returns 1 with *p just past the value (bytes after it are not
// read), or 0 on bad input of any kind: then everything the call built is
// freed, *rval is null again and *p is unchanged. A record R: or r: for the
// top value replaces *rval by the value it names (releasing the caller's
// record). var_hash is the state (see above); NULL uses a state of this call
// alone. On success the caller owns *rval; the state keeps one reference on
// each decoded value until var_destroy.
ZEND_API int php_var_unserialize(zval **rval, const unsigned char **p, const unsigned char *max,
                                 php_unserialize_data_t *var_hash, void ***tsrm_ls);
// What one decoding met, for tools that point an operator at the problem in
// a data file. The decoding is the same with or without a report.
typedef enum {
  PHP_UNSERIALIZE_DECODED = 0,    // the value decoded
  PHP_UNSERIALIZE_TRUNCATED,      // the input ended inside a record
  PHP_UNSERIALIZE_PAST_END,       // a length or element count that the rest of the input cannot hold
  PHP_UNSERIALIZE_UNEXPECTED,     // a byte that the format does not allow where it stands
  PHP_UNSERIALIZE_TOO_DEEP,       // arrays and objects nested deeper than PHP_UNSERIALIZE_MAX_DEPTH
  PHP_UNSERIALIZE_BAD_REFERENCE,  // an R: or r: that names no value, or the value it stands for
  PHP_UNSERIALIZE_REFUSED         // a class refused its data (it has warned why)
} php_unserialize_status;

#define PHP_UNSERIALIZE_MAX_DEPTH 4096

typedef struct _php_unserialize_report {
  // Set by the caller, or NULL: called for each record that decoded, inner
  // records first, with its type letter, the offsets of its first byte and
  // of the byte after it (from the start of the input), and the value it
  // gave (for R: and r:, the value named). The value is borrowed; the
  // state's reference keeps it alive until var_destroy.
  void (*on_record)(void *arg, unsigned char type, size_t start, size_t end, zval *value);
  // Set by the caller, or NULL: called for each integer key ("i:" N ";") out
  // of the engine's 32-bit range, which the decoder wraps, with the offsets
  // of its first byte and of the byte after it, and the key it became.
  void (*on_wide_key)(void *arg, size_t start, size_t end, long key);
  void *arg;
  // Set by the decoder: why it stopped, and where (offset from the start of
  // the input): on failure the byte it could not take, on success the byte
  // after the value.
  php_unserialize_status status;
  size_t offset;
  // Set by the decoder on failure: where the engine's own decoder leaves its
  // cursor on this input, the X of its notice "Error at offset X of Y
  // bytes". Its cursor moves in steps of its own (it steps over a byte it
  // does not check, and past a missing '}'), so X may lie past the end.
  size_t engine_offset;
} php_unserialize_report;

// php_var_unserialize, filling *report (which may be NULL).
ZEND_API int php_var_unserialize_ex(zval **rval, const unsigned char **p, const unsigned char *max,
                                    php_unserialize_data_t *var_hash,
                                    php_unserialize_report *report, void ***tsrm_ls);
// Gives back what the state holds; the record itself stays the caller's,
// empty again.
ZEND_API void var_destroy(php_unserialize_data_t *var_hash);

// The decoder's state of a caller that decodes (PHP_VAR_UNSERIALIZE_INIT
// and _DESTROY call these): a new empty state in request memory, or, while
// another decoder further up the stack has one and no serializer hook runs
// (BG(serialize_lock)), that same state, so that references reach the values
// it decoded. The caller hands it back with php_var_unserialize_destroy,
// which frees it (var_destroy, then the record) when the caller made it.
ZEND_API php_unserialize_data_t php_var_unserialize_init(void ***tsrm_ls);
ZEND_API void php_var_unserialize_destroy(php_unserialize_data_t var_hash, void ***tsrm_ls);

// The encoder's state: made by php_var_serialize_init, freed by
// php_var_serialize_destroy.
ZEND_API php_serialize_data_t php_var_serialize_init(void ***tsrm_ls);
ZEND_API void php_var_serialize_destroy(php_serialize_data_t var_hash, void ***tsrm_ls);
// Appends the text of *struc to buf, as the engine writes it. With a state,
// a reference set met again is written R: and an object met again r:; an
// array or a scalar met again by value is written in full once more (an
// array that holds itself is cut, N;, where it comes up a third time), and
// takes a number all the same. Without a state (var_hash NULL or *var_hash
// NULL) every occurrence is written in full. Floats are written with 17
// significant digits, so that they read back exactly.
ZEND_API void php_var_serialize(smart_str *buf, zval **struc, php_serialize_data_t *var_hash,
                                void ***tsrm_ls);
// The text of value as a new request-memory string (the caller frees it
// with _efree) of *len bytes plus a terminating zero.
ZEND_API char *php_var_serialize_to_string(zval *value, size_t *len, void ***tsrm_ls);

// The class name that a placeholder object keeps: a request-memory copy
// (the caller frees it with _efree) of *nlen bytes, or NULL when the object
// keeps none.
ZEND_API char *php_lookup_class_name(zval *object, zend_uint *nlen);
// Makes the object keep name (len bytes, copied) as its class name.
ZEND_API void php_store_class_name(zval *object, const char *name, zend_uint len);

// Process start and end: the basic globals and the placeholder class.
// Called once by engine startup.
ZEND_API void var_startup(void);
ZEND_API void var_shutdown(void);

END_EXTERN_C()

#define BG(v) TSRMG(basic_globals_id, php_basic_globals *, v)

// A decoding or encoding caller's state, by the engine's macros: INIT
// before the first php_var_unserialize (php_var_serialize), DESTROY after
// the last, on every path.
#define PHP_VAR_UNSERIALIZE_INIT(var_hash) ((var_hash) = php_var_unserialize_init(TSRMLS_C))
#define PHP_VAR_UNSERIALIZE_DESTROY(var_hash) php_var_unserialize_destroy((var_hash)TSRMLS_CC)
#define PHP_VAR_SERIALIZE_INIT(var_hash) ((var_hash) = php_var_serialize_init(TSRMLS_C))
#define PHP_VAR_SERIALIZE_DESTROY(var_hash) php_var_serialize_destroy((var_hash)TSRMLS_CC)
