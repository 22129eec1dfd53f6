/*
 * Output passes through one replaceable writer that all threads share, and formatted text is built
 * whole in memory before it is handed over.
 */
#include "output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void write_to_stdout(const char *str, size_t length) { fwrite(str, 1, length, stdout); }

std::atomic<zend_write_func_t> writer{write_to_stdout};

}  // namespace

// Null brings back the stdout writer, so zend_write needs no null check.
void zend_set_output(zend_write_func_t w) { writer = w ? w : write_to_stdout; }

void zend_write(const char *str, size_t length) { writer.load()(str, length); }

int php_printf(const char *format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return 0;
  // vsnprintf's count excludes the terminating zero: 1023 fits in small, 1024 goes to the heap.
  if (static_cast<size_t>(length) < sizeof small) {
    zend_write(small, length);
    return length;
  }
  char *large = static_cast<char *>(malloc(length + 1));
  if (!large) return 0;
  va_start(args, format);
  vsnprintf(large, length + 1, format, args);
  va_end(args);
  zend_write(large, length);
  free(large);
  return length;
}
