// FrozenArray: read-only views on arrays, for the module and for other
// extensions. This header also declares what the module's two files share:
// the deep copier and the reading of one data file.
#pragma once

#include <cstdint>

#include "classes.h"
#include "types.h"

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

// What a load of one data file has set up, so that a bailout out of the
// middle of it can undo all of it.
typedef struct _data_load data_load;

// A fresh load record from the process allocator; free_data_load releases
// whatever of the load is still in place and frees the record.
data_load *new_data_load(void);
void free_data_load(data_load *load, void ***tsrm_ls);
// Decodes the file at path into a new persistent value, or NULL when it
// cannot be examined or opened, is empty or too large, or does not decode.
// The load's set-up lives in *load while it runs, and a bailout out of the
// load leaves it there for the caller to release.
zval *load_data_file(const char *path, data_load *load, void ***tsrm_ls);
