// The script facade: what a script's statements do, as C++ calls, for hosts
// and tests that play the part of a script inside a request.
//
// Every value handed out is a new request value with one reference that the
// caller owns and releases with zval_ptr_dtor; arguments are borrowed.
#pragma once

#include <initializer_list>
#include <string>

#include "functions.h"
#include "values.h"

// Calls the script function `name` with the given arguments, passed as the
// engine passes them: by value, a reference separated into a copy of its own.
// An unknown function is a fatal error.
ZEND_API zval *script_call(const char *name, std::initializer_list<zval *> args,
                           void ***tsrm_ls);

// ini_set: the old value as a string on success, false when the setting does
// not exist or refuses the change. ini_get: the value, or false.
ZEND_API zval *script_ini_set(const char *name, const char *value, void ***tsrm_ls);
ZEND_API zval *script_ini_get(const char *name, void ***tsrm_ls);

// Literals.
ZEND_API zval *script_null(void ***tsrm_ls);
ZEND_API zval *script_long(zend_long value, void ***tsrm_ls);
ZEND_API zval *script_double(double value, void ***tsrm_ls);
ZEND_API zval *script_bool(bool value, void ***tsrm_ls);
ZEND_API zval *script_string(const char *text, size_t length, void ***tsrm_ls);
ZEND_API zval *script_string(const char *text, void ***tsrm_ls);
