// Per-thread storage: every thread that runs engine code has its own record
// of each kind of per-thread globals (the engine's executor, allocator and
// settings globals, a module's globals).
//
// A kind is allocated once with ts_allocate_id, which returns its id (from
// 1). From then on every thread, those that exist already and those that come
// later, has a zero-filled record of that size made by the kind's
// constructor. A thread's context (void ***tsrm_ls) points at its array of
// record pointers: record of id N is (*tsrm_ls)[N - 1]. Engine calls take
// the calling thread's context where the engine's thread-safe build
// declares them to (TSRMLS_DC in a declaration, TSRMLS_CC in a call); the
// others find it themselves with TSRMLS_FETCH, which costs a thread-local
// read.
//
// Ids are allocated and freed during startup and shutdown, while no other
// thread runs engine code; looking up a record never takes a lock.
#pragma once

// The stand-in is the engine's thread-safe build.
#ifndef ZTS
#define ZTS 1
#endif

#include "types.h"

typedef int ts_rsrc_id;
typedef zend_uint THREAD_T;  // the engine's thread id: nonzero, unique per thread

// Constructor and destructor of one thread's record; the context is the
// context of the thread that the record belongs to.
typedef void (*ts_allocate_ctor)(void *record, void ***tsrm_ls);
typedef void (*ts_allocate_dtor)(void *record, void ***tsrm_ls);

BEGIN_EXTERN_C()

// Allocates a kind of per-thread record; stores its id in *rsrc_id and returns
// it. Every existing thread gets its record at once.
ZEND_API ts_rsrc_id ts_allocate_id(ts_rsrc_id *rsrc_id, size_t size, ts_allocate_ctor ctor,
                                   ts_allocate_dtor dtor);
// Runs the destructor for every thread's record of that id and frees them.
ZEND_API void ts_free_id(ts_rsrc_id id);
// The record of id for thread th_id (NULL: the calling thread), made on first
// use. With id 0 it returns the thread's context itself.
ZEND_API void *ts_resource_ex(ts_rsrc_id id, THREAD_T *th_id);
// The calling thread's engine thread id.
ZEND_API THREAD_T tsrm_thread_id(void);

// The calling thread leaves the engine: its records are destroyed and freed.
ZEND_API void ts_free_thread(void);
// Process start and end of per-thread storage. Shutdown frees every record of
// every thread and forgets every id.
ZEND_API void tsrm_startup(void);
ZEND_API void tsrm_shutdown(void);

END_EXTERN_C()

// The thread context as a parameter and as an argument: _D and _C when it
// is the only one, _DC and _CC after others.
#define TSRMLS_D void ***tsrm_ls
#define TSRMLS_DC , TSRMLS_D
#define TSRMLS_C tsrm_ls
#define TSRMLS_CC , TSRMLS_C

#define TSRMLS_FETCH() void ***tsrm_ls = (void ***)ts_resource_ex(0, NULL)
#define TSRMG(id, type, element) (((type)(*((void ***)tsrm_ls))[(id)-1])->element)
#define TSRMG_RECORD(id, type) ((type)(*((void ***)tsrm_ls))[(id)-1])
