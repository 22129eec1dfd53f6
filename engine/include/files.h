// File access: what the engine offers for examining, opening and listing
// files, and its two bounded text helpers.
//
// The engine's virtual working directory is the process's own here, so the
// virtual_ calls go straight to the run-time library. A directory listing is
// an array of entries that the process allocator made: the caller frees each
// entry and then the array with free(). Listing is kept in one place
// (files.cpp) so that each platform has its own branch of it.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <sys/stat.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include <dirent.h>
}

#include "types.h"

BEGIN_EXTERN_C()

// Examines path: 0 with *buf filled, -1 when it cannot be examined.
ZEND_API int virtual_stat(const char *path, struct stat *buf, void ***tsrm_ls);
// Opens path with an fopen mode; NULL when it cannot be opened. The caller
// closes the stream with fclose (or hands it to a parser that does).
ZEND_API FILE *virtual_fopen(const char *path, const char *mode, void ***tsrm_ls);

// Lists every entry of dirname, "." and ".." included. selector (NULL: all)
// keeps an entry when it returns nonzero; compare (NULL: the listing's own
// order) sorts the kept ones. Returns their count with *namelist a new array
// of them, or -1 (and *namelist NULL) when the directory cannot be listed or
// memory runs out. The caller frees each entry, then the array, with free().
ZEND_API int php_scandir(const char *dirname, struct dirent ***namelist,
                         int (*selector)(const struct dirent *),
                         int (*compare)(const struct dirent **, const struct dirent **));
// Orders entries by their names' bytes (strcmp), for php_scandir.
ZEND_API int php_alphasort(const struct dirent **a, const struct dirent **b);

// vsnprintf into buf of len bytes: the text is cut at len - 1 bytes and always
// ends in a zero (when len > 0). Returns the length written, not the length
// the whole text would have had.
ZEND_API int ap_php_snprintf(char *buf, size_t len, const char *format, ...)
#ifndef _WIN32
    __attribute__((format(printf, 3, 4)))
#endif
    ;
ZEND_API int ap_php_vsnprintf(char *buf, size_t len, const char *format, va_list ap);
// BSD strlcpy: copies at most siz - 1 bytes of src and a zero (when siz > 0);
// returns strlen(src), so a result >= siz means the copy was cut.
ZEND_API size_t php_strlcpy(char *dst, const char *src, size_t siz);

END_EXTERN_C()
