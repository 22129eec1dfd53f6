// Reports made on behalf of the script function that is running.
//
// A module's function reports a problem with its caller's input the way the
// engine's own functions do: the message is prefixed with the function's
// name, "NAME(): ", when a script function is running, and goes through
// zend_error at the level given.
#pragma once

#include "errors.h"

BEGIN_EXTERN_C()

// Formats the message and reports it at level type (see zend_error: a fatal
// level may not return). docref names a page of the manual; this engine has
// none to link, so it is accepted and not shown.
ZEND_API void php_error_docref0(const char *docref, void ***tsrm_ls, int type,
                                const char *format, ...)
#ifndef _WIN32
    __attribute__((format(printf, 4, 5)))
#endif
    ;

END_EXTERN_C()

#define php_error_docref php_error_docref0
