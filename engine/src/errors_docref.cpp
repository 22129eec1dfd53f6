// Reports prefixed with the running function's name (see docref.h).
#include "docref.h"

#include <cstdio>

#include "functions.h"

ZEND_API void php_error_docref0(const char *docref, void ***tsrm_ls, int type,
                                const char *format, ...) {
  (void)docref;
  // zend_error cuts a report at this length too, so nothing more is lost
  // here; a buffer on the stack also leaves nothing behind when a fatal
  // report does not return.
  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const char *function = get_active_function_name(tsrm_ls);
  if (function) {
    zend_error(type, "%s(): %s", function, message);
  } else {
    zend_error(type, "%s", message);
  }
}
