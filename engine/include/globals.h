// The engine's per-thread globals and its process start and end.
//
// Each thread has its own executor globals (EG: bailout target, settings,
// the running call) and core globals (PG: the values of the core settings),
// kept in per-thread storage. The macros reach the calling thread's record
// through the `tsrm_ls` in scope.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <csetjmp>
}

#include "threads.h"

typedef struct _zend_call_frame zend_call_frame;
typedef struct _zend_object_store_bucket zend_object_store_bucket;
typedef struct _zend_class_entry zend_class_entry;

// A thread's object store (see objects.h). Invariant: slots 1 .. top-1 have
// been handed out; each is valid (live storage, refcount > 0) or on the free
// list; size slots are allocated.
typedef struct _zend_objects_store {
  zend_object_store_bucket *object_buckets;
  zend_uint top;
  zend_uint size;
  int free_list_head;
} zend_objects_store;

typedef struct _zend_executor_globals {
  jmp_buf *bailout;                    // innermost bailout guard, NULL for none
  HashTable *ini_directives;           // this thread's settings, by name
  zend_call_frame *current_call;       // the internal function that runs, if any
  zend_bool in_request;                // between request startup and request shutdown
  zend_bool fatal_in_request;          // a fatal report ended the current request
  HashTable *class_table;              // classes by lower-cased name (see classes.h)
  HashTable *zend_constants;           // the persistent constants (see constants.h), read only
  zend_objects_store objects_store;    // this thread's objects (see objects.h)
  zval uninitialized_zval;             // the null that reads of missing properties give
  zval *exception;                     // the exception being thrown, NULL for none (exceptions.h)
  zend_class_entry *fake_scope;        // calling scope of the engine's own property updates
  int script_try_level;                // script-level try blocks open (script.h)
} zend_executor_globals;

typedef struct _php_core_globals {
  long memory_limit;  // "memory_limit" in bytes, -1 for none
} php_core_globals;

BEGIN_EXTERN_C()
extern ZEND_API ts_rsrc_id executor_globals_id;
extern ZEND_API ts_rsrc_id core_globals_id;

// Process start of the engine: per-thread storage, the engine's own globals,
// its tables and core settings. Shutdown undoes all of it.
ZEND_API void zend_engine_startup(void);
ZEND_API void zend_engine_shutdown(void);
// The calling thread starts serving: the engine's records for it exist and
// its settings have their configured values (each change handler has run at
// startup stage for this thread). Threads call it before their first request.
ZEND_API void zend_thread_startup(void ***tsrm_ls);
END_EXTERN_C()

#define EG(v) TSRMG(executor_globals_id, zend_executor_globals *, v)
#define PG(v) TSRMG(core_globals_id, php_core_globals *, v)
