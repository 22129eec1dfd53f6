// Exceptions: the default exception class and throwing (see exceptions.h).
#include "exceptions.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "memory.h"
#include "values.h"

// Process-wide, registered at engine startup.
static zend_class_entry *default_exception_ce = NULL;

// ---------------------------------------------------------------------------
// Throwing

ZEND_API zend_class_entry *zend_exception_get_default(void ***tsrm_ls) {
  (void)tsrm_ls;
  // NULL until the class is registered, and again after shutdown.
  return default_exception_ce;
}

// The type is tested first, because only an object has a class to look up. An object without a
// class entry is refused as well.
static bool is_exception_object(zval *value, void ***tsrm_ls) {
  if (Z_TYPE_P(value) != IS_OBJECT) return false;
  zend_class_entry *ce = zend_get_class_entry(value, tsrm_ls);
  return ce && instanceof_function(ce, default_exception_ce, tsrm_ls);
}

// Takes over the caller's reference in both outcomes: a valid exception moves into EG(exception),
// a refused value is released here.
ZEND_API void zend_throw_exception_object(zval *exception, void ***tsrm_ls) {
  if (!is_exception_object(exception, tsrm_ls)) {
    // Released before the report, because a fatal report may jump out of this function and never
    // come back.
    zval_ptr_dtor(&exception);
    zend_error(E_ERROR, "Exceptions must be valid objects derived from the Exception base class");
    return;
  }
  // The newest exception is the one being thrown; an earlier one that is
  // still pending is dropped.
  zval *previous = EG(exception);
  // The slot gets the new exception before the old one is released, so whatever runs during that
  // release never finds a dying object in EG(exception).
  EG(exception) = exception;
  if (previous) zval_ptr_dtor(&previous);
}

ZEND_API void zend_clear_exception(void ***tsrm_ls) {
  zval *exception = EG(exception);
  if (!exception) return;
  // Emptied before the release, so that code run by the object's destruction sees no pending
  // exception.
  EG(exception) = NULL;
  zval_ptr_dtor(&exception);
}

// Builds an exception and makes it the pending one. The returned pointer is borrowed:
// EG(exception) holds the reference, so the caller may add to the object but must not release it.
// NULL means that nothing was thrown.
ZEND_API zval *zend_throw_exception(zend_class_entry *exception_ce, const char *message,
                                    long code, void ***tsrm_ls) {
  if (!exception_ce) exception_ce = default_exception_ce;
  // Tested before anything is allocated, so a report that does not return leaves nothing behind.
  if (!instanceof_function(exception_ce, default_exception_ce, tsrm_ls)) {
    zend_error(E_ERROR, "Exceptions must be derived from the Exception base class");
    return NULL;
  }
  zval *exception = zend_alloc_zval();
  if (_object_init_ex(exception, exception_ce, tsrm_ls) == FAILURE) {
    zval_ptr_dtor(&exception);
    return NULL;
  }
  // The default class is passed as the scope, even for a derived exception, because the protected
  // properties are declared there. A NULL message or a code of 0 leaves the property as object
  // creation set it.
  if (message) {
    zend_update_property_string(default_exception_ce, exception, "message",
                                sizeof("message") - 1, message, tsrm_ls);
  }
  if (code) {
    zend_update_property_long(default_exception_ce, exception, "code", sizeof("code") - 1, code,
                              tsrm_ls);
  }
  zend_throw_exception_object(exception, tsrm_ls);
  return exception;
}

ZEND_API zval *zend_throw_exception_ex(zend_class_entry *exception_ce, long code,
                                       void ***tsrm_ls, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up the argument list, so the writing pass needs a copy made
  // beforehand.
  va_list again;
  va_copy(again, args);
  // With no buffer and size 0, vsnprintf only returns the length needed. For "%d" with 42 that is
  // 2, so 3 bytes are allocated. A negative result counts as 0 and leaves room for the ending zero
  // alone.
  int length = vsnprintf(NULL, 0, format, args);
  va_end(args);
  char *message = (char *)_emalloc((size_t)(length > 0 ? length : 0) + 1);
  vsnprintf(message, (size_t)(length > 0 ? length : 0) + 1, format, again);
  va_end(again);
  zval *exception = zend_throw_exception(exception_ce, message, code, tsrm_ls);
  _efree(message);
  return exception;
}

// ---------------------------------------------------------------------------
// Reading an exception

ZEND_API char *zend_exception_message(zval *exception, void ***tsrm_ls) {
  // The 1 asks for a silent read, so a missing property raises no notice.
  zval *message = zend_read_property(default_exception_ce, exception, "message",
                                     sizeof("message") - 1, 1, tsrm_ls);
  // The fallback is allocated too, so the caller can release the result with _efree in either
  // case.
  if (!message || Z_TYPE_P(message) != IS_STRING) return _estrndup("", 0);
  return _estrndup(Z_STRVAL_P(message), (zend_uint)Z_STRLEN_P(message));
}

ZEND_API long zend_exception_code(zval *exception, void ***tsrm_ls) {
  zval *code = zend_read_property(default_exception_ce, exception, "code", sizeof("code") - 1, 1,
                                  tsrm_ls);
  // Nothing is converted: a code that a subclass has replaced with the string "12" reads as 0
  // here.
  return code && Z_TYPE_P(code) == IS_LONG ? Z_LVAL_P(code) : 0;
}

// ---------------------------------------------------------------------------
// The class

// Returns the property's value as the method's result (a copy of its own).
static void return_property(zval *this_ptr, const char *name, int name_length,
                            zval *return_value, void ***tsrm_ls) {
  zval *value = zend_read_property(default_exception_ce, this_ptr, name, name_length, 0, tsrm_ls);
  // Only the value and type are taken over; the result keeps its own reference count and flags.
  // The copy constructor then duplicates what the value points to, as otherwise the property and
  // the result would both free the same string.
  return_value->value = value->value;
  Z_TYPE_P(return_value) = Z_TYPE_P(value);
  zval_copy_ctor(return_value);
}

PHP_METHOD(Exception, __construct) {
  (void)return_value, (void)return_value_ptr, (void)return_value_used;
  char *message = NULL;
  int message_length = 0;
  long code = 0;
  // Both parameters are optional. Parsing leaves the variables of omitted ones alone, so the
  // presets above mean "not given" below.
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "|sl", &message, &message_length, &code) ==
      FAILURE) {
    zend_error(E_ERROR, "Wrong parameters for Exception([string $exception [, long $code]])");
    return;
  }
  if (!this_ptr) return;
  if (message) {
    // Built by length, so a message with zero bytes inside is stored whole; the string helper used
    // in zend_throw_exception gets only a pointer.
    zval *text = zend_alloc_zval();
    ZVAL_STRINGL_OWNED(text, _estrndup(message, (zend_uint)message_length),
                       message_length);
    zend_update_property(default_exception_ce, this_ptr, "message", sizeof("message") - 1, text,
                         tsrm_ls);
    // Drops the reference made here; the property keeps its own.
    zval_ptr_dtor(&text);
  }
  // An omitted or zero code leaves the property as it is.
  if (code) {
    zend_update_property_long(default_exception_ce, this_ptr, "code", sizeof("code") - 1, code,
                              tsrm_ls);
  }
}

// The empty specification refuses any argument: parsing warns and the result is left as the caller
// prepared it. The method is final, so a subclass can change the stored message but not how it is
// read.
PHP_METHOD(Exception, getMessage) {
  (void)return_value_ptr, (void)return_value_used;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "") == FAILURE || !this_ptr) return;
  return_property(this_ptr, "message", sizeof("message") - 1, return_value, tsrm_ls);
}

PHP_METHOD(Exception, getCode) {
  (void)return_value_ptr, (void)return_value_used;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "") == FAILURE || !this_ptr) return;
  // Returns whatever type the property holds, whereas zend_exception_code gives 0 for anything but
  // an integer.
  return_property(this_ptr, "code", sizeof("code") - 1, return_value, tsrm_ls);
}

// The last 0 is the number of required arguments and has to agree with the "|sl" the constructor
// parses.
ZEND_BEGIN_ARG_INFO_EX(arginfo_exception_construct, 0, 0, 0)
ZEND_ARG_INFO(0, message)
ZEND_ARG_INFO(0, code)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_exception_none, 0, 0, 0)
ZEND_END_ARG_INFO()

static const zend_function_entry default_exception_functions[] = {
    PHP_ME(Exception, __construct, arginfo_exception_construct, ZEND_ACC_PUBLIC)
    PHP_ME(Exception, getMessage, arginfo_exception_none, ZEND_ACC_PUBLIC | ZEND_ACC_FINAL)
    PHP_ME(Exception, getCode, arginfo_exception_none, ZEND_ACC_PUBLIC | ZEND_ACC_FINAL)
    PHP_FE_END};

// Has to run before anything is thrown or tested, since every check here compares against
// default_exception_ce. The local entry is only a template; the properties are declared on the
// registered class that comes back.
ZEND_API void zend_register_default_exception(void ***tsrm_ls) {
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "Exception", default_exception_functions);
  default_exception_ce = zend_register_internal_class(&ce, tsrm_ls);
  zend_declare_property_string(default_exception_ce, "message", sizeof("message") - 1, "",
                               ZEND_ACC_PROTECTED, tsrm_ls);
  zend_declare_property_long(default_exception_ce, "code", sizeof("code") - 1, 0,
                             ZEND_ACC_PROTECTED, tsrm_ls);
}

// Only forgets the pointer; the class entry itself is not freed here.
ZEND_API void zend_exceptions_shutdown(void) { default_exception_ce = NULL; }
