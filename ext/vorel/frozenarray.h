// FrozenArray: read-only views on arrays, for the module and for other
// extensions. This header also declares what the module's two files share:
// the deep copier and the reading of one data file.
#ifndef VOREL_FROZENARRAY_H
#define VOREL_FROZENARRAY_H

#include <stdint.h>
#include <stdio.h>

extern "C" {
#include "php.h"
#include "ext/standard/php_var.h"
}

// For other extensions: the FrozenArray class entry (NULL before the module
// has registered it), and the class's creation routine, which makes an
// instance that shows no table.
extern "C" {
ZEND_DLEXPORT zend_class_entry *frozen_array_get_ce(void);
ZEND_DLEXPORT zend_object_value frozen_array_new(zend_class_entry *ce TSRMLS_DC);
}

// Within the module.

// Registers the class and builds its handler table; once, at module startup.
void register_frozen_array_class(TSRMLS_D);
// At module shutdown: frozen_array_get_ce gives NULL again.
void forget_frozen_array_class(void);
// What a script receives for a stored or script value: a new request value
// (one reference, no flag) that the caller owns. An array becomes a
// FrozenArray over the very same table, anything else a request copy. The
// given value is only read.
zval *wrap_value(const zval *value TSRMLS_DC);
// What wrap_value gives, put straight into result (a function's return
// value, say): its type and payload; result's own count and flag stay.
void wrap_value_into(zval *result, const zval *value TSRMLS_DC);
// As wrap_value; a FrozenArray result also holds a reference on value,
// which keeps value's table alive.
zval *wrap_value_owned(zval *value TSRMLS_DC);
// The instance's full request copy, made on the first call and kept by the
// instance (borrowed: callers copy from it, never release it). counter grows
// by what this call allocated.
zval *thawed_table(zval *object, uint64_t *counter TSRMLS_DC);

// A persistent allocation failed: "Out of memory" on standard error, and the
// process ends with status 1.
void out_of_memory(void);

// Copy modes: process memory that lives until the module frees it, or
// request memory that the engine may release like any value.
#define COPY_PERSISTENT 1
#define COPY_REQUEST 0

// A deep copy of *source in the memory of mode: a tree of blocks of its own,
// nothing shared with the source, which is only read. counter, when given,
// grows by the bytes that the copy allocates (see frozenarray.cpp). The
// caller owns the result. Does not return when a persistent allocation fails
// (the process ends) or when an object is met in persistent mode (a fatal
// error, then a bailout).
zval *copy_value(const zval *source, int mode, uint64_t *counter TSRMLS_DC);
// A copy of every element of source, in the memory of mode.
HashTable *copy_table(const HashTable *source, int mode, uint64_t *counter TSRMLS_DC);
// Bytes of process memory that persistent copies have taken from the
// process allocator since the process started, their layout's padding and
// key texts included (what the copier's counter leaves out); frees are not
// subtracted. Read before and after one copy on the same thread.
uint64_t persistent_copy_bytes(void);
// Frees a copy made in the same mode, all of it, and sets *place to NULL.
void destroy_value(zval **place, int mode);
// Frees the table of an array value made by copy_table in the same mode and
// sets its table pointer to NULL; the value record stays.
void destroy_table(zval *array, int mode);

// Opens path with an fopen mode ("r" or "rb") when what it names is a
// regular file, with *size its size in bytes (64 bits on every platform, so
// that a file of 4 GiB or more is never seen as a small one); NULL for
// anything else (a folder, a FIFO, a device, a socket) or when it cannot be
// opened. The caller closes the stream with fclose, or hands it to a parser
// that does.
FILE *open_regular_file(const char *path, const char *mode, int64_t *size);

// The deepest nesting of arrays and objects that a data file may hold. The
// engine's decoder recurses once per level and would overflow its stack on
// a file nested tens of thousands deep; such a file is refused unread.
#define VOREL_MAX_DEPTH 4096

// What the scan of a data file's bytes finds before they are decoded. Its
// string texts are stepped over by their lengths, so that a text holding
// "r:" (as in "user:") or braces does not count; the bytes after the value
// are scanned too. The module refuses a file nested deeper than
// VOREL_MAX_DEPTH, and one that holds an object record, unread.
typedef struct _serialized_shape {
  bool names_earlier_values;  // an "R:" or "r:" record, the only way to a cycle, or maybe one
  size_t depth;               // the deepest nesting of "{" records
  const char *too_deep;       // the first "{" past VOREL_MAX_DEPTH levels, or NULL
  const char *object;         // the first object record ("O:", "C:" or "o:"), or NULL
  size_t decode_bytes;        // at most what the engine's decoder allocates for the text
} serialized_shape;
serialized_shape scan_serialized(const char *bytes, size_t length);
// The class name of the object record at record ("O:LEN:\"NAME\"..."), cut
// to size - 1 bytes; "Unknown" when the record is cut short; "stdClass" for
// an "o:" record.
void class_name_of_record(const char *record, const char *end, char *name, size_t size);

// How reading a data file whole ended.
typedef enum {
  DATA_FILE_READ,         // *buffer holds *length bytes
  DATA_FILE_UNOPENABLE,   // not a regular file, or it cannot be opened
  DATA_FILE_EMPTY,
  DATA_FILE_TOO_LARGE,    // 2 GiB or more: the decoder's lengths are a signed 32-bit int
  DATA_FILE_NO_MEMORY     // no process memory for the buffer
} data_file_reading;
// Reads the file at path whole into a new process-memory buffer, which the
// caller frees with free(); *size is the file's size whenever it could be
// opened. Nothing is left open.
data_file_reading read_data_file(const char *path, char **buffer, size_t *length, int64_t *size);

// The class name that the refusal of an object names: the placeholder's
// recorded name, or the class's own; NULL when there is none. Request
// memory: the caller frees it with efree.
char *object_class_name(const zval *object TSRMLS_DC);
// Releases a value that the engine's decoder made, whole: when may_cycle
// (the text held "R:" or "r:" records, which can make arrays hold one
// another), the cycles go too, which releasing the top value alone would
// leave in request memory. *temporary is released.
void release_decoded(zval **temporary, bool may_cycle TSRMLS_DC);

// What a load of one data file has set up, so that a bailout out of the
// middle of it can undo all of it.
typedef struct _data_load data_load;

// A fresh load record from the process allocator; free_data_load releases
// whatever of the load is still in place and frees the record.
data_load *new_data_load(void);
void free_data_load(data_load *load TSRMLS_DC);
// Decodes the file at path into a new persistent value, or NULL when it
// cannot be examined or opened, is empty or too large, is nested deeper
// than VOREL_MAX_DEPTH, or does not decode. counter, when given, grows by
// the bytes of the persistent copy, which may take at most limit bytes
// ((size_t)-1: no limit) before the load ends as when the decoder runs out
// of memory. digest, when given (VOREL_DIGEST_TEXT_SIZE bytes), receives the
// SHA-256 text of the bytes read, or "" when none were. The load's set-up
// lives in *load while it runs, and a bailout out of the load leaves it
// there for the caller to release.
zval *load_data_file(const char *path, data_load *load, uint64_t *counter, size_t limit,
                     char *digest TSRMLS_DC);

#endif
