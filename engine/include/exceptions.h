// Exceptions: the default exception class and throwing.
//
// A thrown exception is an object of the default exception class
// "Exception" or of a subclass of it. The thread's EG(exception) holds the
// one being thrown (one reference, owned there), NULL when none is: code
// that sees it set stops what it was doing and returns, until something
// catches it (the script facade's script_try) or, when nothing does, the
// request ends with the fatal error "Uncaught exception 'CLASS' with message
// 'MESSAGE'" (see script.h). Request end releases an exception still there.
//
// The default class declares the protected properties message ("") and
// code (0) and the methods __construct([message [, code]]), getMessage()
// and getCode() (both final).
#pragma once

#include "objects.h"

BEGIN_EXTERN_C()

// The class "Exception" (process-wide, registered at engine startup).
ZEND_API zend_class_entry *zend_exception_get_default(void ***tsrm_ls);

// Throws a new exception of class exception_ce (NULL: the default class)
// with the message (NULL: none, the default stays) and code. Returns the
// exception object (borrowed: EG(exception) owns it). An exception thrown
// while another is pending replaces it; the earlier one is released. A class
// that does not derive from the default class is the fatal error
// "Exceptions must be derived from the Exception base class".
ZEND_API zval *zend_throw_exception(zend_class_entry *exception_ce, const char *message,
                                    long code, void ***tsrm_ls);
// As zend_throw_exception with a printf-style message.
ZEND_API zval *zend_throw_exception_ex(zend_class_entry *exception_ce, long code,
                                       void ***tsrm_ls, const char *format, ...)
#ifndef _WIN32
    __attribute__((format(printf, 4, 5)))
#endif
    ;
// Throws exception, an object of an exception class; takes ownership of the
// value record (one reference).
ZEND_API void zend_throw_exception_object(zval *exception, void ***tsrm_ls);
// Drops the pending exception, if any (releasing it).
ZEND_API void zend_clear_exception(void ***tsrm_ls);

// The message and code of an exception object as its properties hold them:
// the message as a request string that the caller frees with _efree (empty
// when the property is not a string), the code as an integer.
ZEND_API char *zend_exception_message(zval *exception, void ***tsrm_ls);
ZEND_API long zend_exception_code(zval *exception, void ***tsrm_ls);

// Process start and end of the default class; objects_startup and
// objects_shutdown call them.
ZEND_API void zend_register_default_exception(void ***tsrm_ls);
ZEND_API void zend_exceptions_shutdown(void);

END_EXTERN_C()
