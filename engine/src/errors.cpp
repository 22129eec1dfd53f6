// Error reporting and bailout: reports go to the host's receiver; fatal ones
// end the running request by jumping to its guard.
#include "errors.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<zend_error_callback> error_callback{nullptr};
std::atomic<bool> fatal_bails_out{false};

bool is_fatal(int type) { return (type & E_FATAL_ERRORS) != 0; }

}  // namespace

zend_error_callback zend_set_error_callback(zend_error_callback callback) {
  return error_callback.exchange(callback);
}

zend_bool zend_set_fatal_bails_out(zend_bool on) { return fatal_bails_out.exchange(on != 0); }

void zend_verror(int type, const char *format, va_list args) {
  TSRMLS_FETCH();
  // One report is one line of reasonable length; a longer one is cut.
  char message[4096];
  vsnprintf(message, sizeof message, format, args);
  zend_error_callback callback = error_callback;
  if (callback) callback(type, message);
  if (!is_fatal(type) || !fatal_bails_out) return;
  if (EG(in_request)) EG(fatal_in_request) = 1;
  _zend_bailout(__FILE__, __LINE__);
}

void zend_error(int type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  zend_verror(type, format, args);
  va_end(args);
}

void _zend_bailout(const char *filename, zend_uint lineno) {
  TSRMLS_FETCH();
  jmp_buf *target = EG(bailout);
  if (!target) {
    fprintf(stderr, "Fatal error: bailout at %s:%u without a guard to catch it\n", filename,
            lineno);
    fflush(stderr);
    _exit(255);
  }
  longjmp(*target, 1);
}

int zend_guarded_call(void (*fn)(void *arg), void *arg, void ***tsrm_ls) {
  volatile int completed = 0;
  zend_try {
    fn(arg);
    completed = 1;
  }
  zend_end_try();
  return completed;
}
