// FrozenArray: read-only views on arrays, for the module and for other
// extensions. This header also declares what the module's two files share:
// the deep copier and the reading of one data file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "classes.h"
#include "objects.h"
#include "types.h"
#include "var.h"

// For other extensions: the FrozenArray class entry (NULL before the module
// has registered it), and the class's creation routine, which makes an
// instance that shows no table.
extern "C" {
ZEND_DLEXPORT zend_class_entry *frozen_array_get_ce(void);
ZEND_DLEXPORT zend_object_value frozen_array_new(zend_class_entry *ce, void ***tsrm_ls);
}

// Within the module.

// Registers the class and builds its handler table; once, at module startup.
void register_frozen_array_class(void ***tsrm_ls);
// What a script receives for a stored or script value: a new request value
// (one reference, no flag) that the caller owns. An array becomes a
// FrozenArray over the very same table, anything else a request copy. The
// given value is only read.
zval *wrap_value(const zval *value, void ***tsrm_ls);
// What wrap_value gives, put straight into result (a function's return
// value, say): its type and payload; result's own count and flag stay.
void wrap_value_into(zval *result, const zval *value, void ***tsrm_ls);
// As wrap_value; a FrozenArray result also holds a reference on value,
// which keeps value's table alive.
zval *wrap_value_owned(zval *value, void ***tsrm_ls);
// The instance's full request copy, made on the first call and kept by the
// instance (borrowed: callers copy from it, never release it). counter grows
// by what this call allocated.
zval *thawed_table(zval *object, uint64_t *counter, void ***tsrm_ls);
// Finds the element that a string key of key_length bytes (the zero
// counted) names; a canonical decimal integer is looked up as that integer
// key. 0 on a hit with *result the element's data, -1 on a miss.
int lookup_key(const HashTable *table, const char *key, zend_uint key_length, void **result,
               void ***tsrm_ls);

// A persistent allocation failed: "Out of memory" on standard error, and the
// process ends with status 1.
[[noreturn]] void out_of_memory(void);

// The class name that the copier's refusal of an object names: the
// placeholder's recorded name, or the class's own; NULL when there is none.
// Request memory: the caller frees it with _efree.
char *object_class_name(const zval *object, void ***tsrm_ls);

// Opens path with an fopen mode ("r" or "rb") when what it names is a
// regular file, with *size its size in bytes (64 bits on every platform, so
// that a file of 4 GiB or more is never seen as a small one); NULL for
// anything else (a folder, a FIFO, a device, a socket) or when it cannot be
// opened. The caller closes the stream with fclose, or hands it to a parser
// that does.
FILE *open_regular_file(const char *path, const char *mode, int64_t *size);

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
zval *copy_value(const zval *source, int mode, uint64_t *counter, void ***tsrm_ls);
// A copy of every element of source, in the memory of mode.
HashTable *copy_table(const HashTable *source, int mode, uint64_t *counter, void ***tsrm_ls);
// Frees a copy made in the same mode, all of it, and sets *place to NULL.
void destroy_value(zval **place, int mode, void ***tsrm_ls);
// Frees the table of an array value made by copy_table in the same mode and
// sets its table pointer to NULL; the value record stays.
void destroy_table(zval *array, int mode, void ***tsrm_ls);

// Releases a value that the decoder made, with what it reaches (the caller
// passes may_cycle from may_name_earlier_values over the decoded bytes):
// cycles that "R:" and "r:" records make go too, which releasing the top
// value alone would leave in request memory. *temporary is released.
void release_decoded(zval **temporary, bool may_cycle, void ***tsrm_ls);
bool may_name_earlier_values(const char *bytes, size_t length);

// What a load of one data file has set up, so that a bailout out of the
// middle of it can undo all of it.
typedef struct _data_load data_load;

// The decoder's state for one decoding: a record of its own (request
// memory) when no decoder runs further up the stack or a serializer hook
// holds the lock, else the running one's, one level deeper. *acquired tells
// release whether there is anything to give back; release frees the record
// it made and undoes the level it took.
void acquire_unserialize_state(php_unserialize_data_t *state, bool *acquired, void ***tsrm_ls);
void release_unserialize_state(php_unserialize_data_t *state, bool *acquired, void ***tsrm_ls);

// A fresh load record from the process allocator; free_data_load releases
// whatever of the load is still in place and frees the record.
data_load *new_data_load(void);
void free_data_load(data_load *load, void ***tsrm_ls);
// Decodes the file at path into a new persistent value, or NULL when it
// cannot be examined or opened, is empty or too large, or does not decode.
// counter, when given, grows by the bytes of the persistent copy. The load's
// set-up lives in *load while it runs, and a bailout out of the load leaves
// it there for the caller to release.
zval *load_data_file(const char *path, data_load *load, uint64_t *counter, void ***tsrm_ls);
