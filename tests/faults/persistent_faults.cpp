// The test hook of the allocation-failure walk: linked into a second build
// of the module (vorel_faults), whose calls of the process allocator
// (malloc, calloc, realloc, strdup, operator new) and of the engine's
// zend_strndup are routed here by the linker (--wrap). Each is counted;
// with VOREL_FAIL_ALLOCATION=N in the environment the Nth fails as it does
// when the process is out of memory (NULL, or std::bad_alloc for new).
// With VOREL_COUNT_ALLOCATIONS=FILE the count is written to FILE at exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "types.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
char *__real_strdup(const char *text);
char *__real_zend_strndup(const char *s, zend_uint length, void ***tsrm_ls);
// operator new(size_t), by its linker name.
void *__real__Znwm(size_t size);
}

namespace {

unsigned long made = 0;
unsigned long fail_at = 0;  // 0: none fails
bool read = false;

void write_count() {
  const char *file = getenv("VOREL_COUNT_ALLOCATIONS");
  if (!file) return;
  FILE *out = fopen(file, "w");
  if (!out) return;
  fprintf(out, "%lu\n", made);
  fclose(out);
}

// Whether this allocation is the one that fails.
bool fails() {
  if (!read) {
    read = true;
    const char *at = getenv("VOREL_FAIL_ALLOCATION");
    fail_at = at ? strtoul(at, nullptr, 10) : 0;
    atexit(write_count);
  }
  return ++made == fail_at;
}

}  // namespace

extern "C" {
void *__wrap_malloc(size_t size) { return fails() ? nullptr : __real_malloc(size); }
void *__wrap_calloc(size_t count, size_t size) {
  return fails() ? nullptr : __real_calloc(count, size);
}
void *__wrap_realloc(void *block, size_t size) {
  return fails() ? nullptr : __real_realloc(block, size);
}
char *__wrap_strdup(const char *text) { return fails() ? nullptr : __real_strdup(text); }
char *__wrap_zend_strndup(const char *s, zend_uint length, void ***tsrm_ls) {
  return fails() ? nullptr : __real_zend_strndup(s, length, tsrm_ls);
}
}

extern "C" void *__wrap__Znwm(size_t size) {
  if (fails()) throw std::bad_alloc();
  return __real__Znwm(size);
}
