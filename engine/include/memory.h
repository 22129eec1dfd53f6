// The request allocator: per-thread memory for values, tables and texts that
// live no longer than a request.
//
// Each thread has its own heap. It enforces the memory limit (the core
// setting "memory_limit", changed with zend_set_memory_limit): an allocation
// that would take the heap's usage above the limit is a fatal error, "Allowed
// memory size of %d bytes exhausted (tried to allocate %u bytes)". The
// allocator never returns NULL: when the fatal report returns (during module
// startup), it bails out to the innermost bailout guard.
//
// The allocator works inside requests and during module startup. At the end
// of every request whatever is still allocated is freed and counted; the count
// of the last request is readable, so that tests can check that a request
// leaked nothing. Blocks allocated outside a request are freed by the next
// request end too, but are not counted as its leaks.
//
// Persistent memory is the process allocator (malloc/free); the p* macros
// choose between the two by a flag.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <cstdlib>
}

#include "types.h"

typedef struct _memory_leaks {
  size_t blocks;  // blocks a request left allocated
  size_t bytes;   // their requested sizes added up
} memory_leaks;

BEGIN_EXTERN_C()

// Process start and end of the allocator: allocates (frees) the per-thread
// heap record. Called once by engine startup, right after per-thread storage
// starts, and by engine shutdown before it ends. A thread's heap record, when
// destroyed, frees every block the heap still holds.
ZEND_API void memory_startup(void);
ZEND_API void memory_shutdown(void);

// Request memory: the caller frees with _efree, or the request's end does.
ZEND_API void *_emalloc(size_t size);
ZEND_API void *_ecalloc(size_t nmemb, size_t size);
ZEND_API void *_erealloc(void *ptr, size_t size);
ZEND_API void _efree(void *ptr);
// A zero-terminated copy of length bytes of s, in request memory.
ZEND_API char *_estrndup(const char *s, zend_uint length);
ZEND_API char *_estrdup(const char *s);

// A zero-terminated copy of length bytes of s from the process allocator; the
// caller frees it with free(). NULL when the process is out of memory.
ZEND_API char *zend_strndup(const char *s, zend_uint length);

// Sets the calling thread's limit in bytes; (size_t)-1 means no limit.
ZEND_API int zend_set_memory_limit(size_t memory_limit);
// Bytes the calling thread's heap has handed out and not yet taken back,
// counted as requested (headers and rounding not included). With real_usage
// nonzero: the bytes the heap holds from the process allocator instead.
ZEND_API size_t zend_memory_usage(int real_usage, void ***tsrm_ls);
ZEND_API size_t zend_memory_peak_usage(int real_usage, void ***tsrm_ls);
// Starts both peaks afresh at the current usage, so that the peak of one
// piece of work can be measured inside a request (a request's start does
// the same).
ZEND_API void zend_memory_reset_peak_usage(void ***tsrm_ls);

// The engine's own calls around a request: the end frees what is left and
// records it as the request's leaks.
ZEND_API void memory_request_start(void ***tsrm_ls);
ZEND_API void memory_request_end(void ***tsrm_ls);
// What the last request of the calling thread left allocated.
ZEND_API memory_leaks memory_last_leaks(void ***tsrm_ls);
// For tests: the count-th request allocation from now fails as if the
// process were out of memory (a fatal error); 0 turns this off.
ZEND_API void memory_fail_after(size_t count, void ***tsrm_ls);
// Debug check of the calling thread's heap, for tests: every block is whole
// and either live or on exactly one free list, every free list holds free
// blocks only, and the usage and leak counters agree with the live blocks. Returns 1 when all
// holds, 0 otherwise.
ZEND_API int memory_check_heap(void ***tsrm_ls);

END_EXTERN_C()

#define emalloc(size) _emalloc((size))
#define ecalloc(n, size) _ecalloc((n), (size))
#define erealloc(ptr, size) _erealloc((ptr), (size))
#define efree(ptr) _efree((ptr))
#define estrndup(s, len) _estrndup((s), (len))
#define estrdup(s) _estrdup((s))

#define pemalloc(size, persistent) ((persistent) ? malloc(size) : emalloc(size))
#define pecalloc(n, size, persistent) ((persistent) ? calloc((n), (size)) : ecalloc((n), (size)))
#define pefree(ptr, persistent) ((persistent) ? free(ptr) : efree(ptr))
#define pestrndup(s, len, persistent) \
  ((persistent) ? zend_strndup((s), (len)) : estrndup((s), (len)))

BEGIN_EXTERN_C()
// The calling thread's current limit in bytes, (size_t)-1 for none.
ZEND_API size_t zend_memory_limit(void ***tsrm_ls);
END_EXTERN_C()
