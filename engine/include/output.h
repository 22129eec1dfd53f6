// Output: what scripts and the information page print goes through one
// writer that the host installs (standard output by default).
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <cstddef>
}

#include "platform.h"

typedef void (*zend_write_func_t)(const char *str, size_t length);

BEGIN_EXTERN_C()
// NULL restores the default writer, standard output.
ZEND_API void zend_set_output(zend_write_func_t writer);
ZEND_API void zend_write(const char *str, size_t length);
// Formatted output; returns the number of bytes written.
ZEND_API int php_printf(const char *format, ...);
END_EXTERN_C()

#define ZEND_PUTS(s) zend_write((s), strlen(s))
#define PUTS(s) ZEND_PUTS(s)
