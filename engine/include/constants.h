// Constants: named values that modules and files define, for scripts and the
// INI parser to read.
//
// A constant lives in one of two tables, both keyed by its name (the key
// length counts the zero), each element a zend_constant record:
// - persistent constants (flag CONST_PERSISTENT) in one process-wide table,
//   seen by every request on every thread. They are registered during module
//   startup, while no other thread runs engine code, so reading them takes no
//   lock. Their names and string values are process memory (free()), and
//   they last until constants_shutdown.
// - request constants (no CONST_PERSISTENT) in a table of the calling thread,
//   dropped with their request-memory values and their process-memory names
//   at zend_constants_request_end.
// A name is in at most one of the two tables at a time: registering a name
// that either table holds is refused. Names match exactly (letter case
// counts); a constant registered without CONST_CS is also found by any
// letter case of its name, and is keyed by its lower-cased name.
#pragma once

#include "hash.h"

#define CONST_CS (1 << 0)          // the name's letter case counts
#define CONST_PERSISTENT (1 << 1)  // lasts until engine shutdown, seen by every thread
#define CONST_CT_SUBST (1 << 2)    // the compiler may substitute its value

// The module number of constants that scripts and request files define.
#define PHP_USER_CONSTANT INT32_MAX

typedef struct _zend_constant {
  zval value;
  int flags;
  char *name;         // process memory (zend_strndup), zero-terminated
  zend_uint name_len;  // counts the zero
  int module_number;
} zend_constant;

BEGIN_EXTERN_C()

// Registers *c. On success (0) the table keeps a copy of the record and owns
// c's name and value from then on: a persistent constant's string value must
// be process memory, a request constant's value request memory. When the
// name is already defined (-1, FAILURE), the engine reports the notice
// "Constant NAME already defined", frees c's name and releases a request
// value; a persistent value is still the caller's to free.
ZEND_API int zend_register_constant(zend_constant *c, void ***tsrm_ls);

// Looks a constant up by name (name_len without the zero). 1 when found, with
// *result a request copy of its value (count 1, not a reference) that the
// caller destroys with zval_dtor; 0 when not defined.
ZEND_API int zend_get_constant(const char *name, zend_uint name_len, zval *result,
                               void ***tsrm_ls);

// The process-wide table of persistent constants, for walks with an external
// position (an information page). Borrowed: read it, never change it.
ZEND_API HashTable *zend_constants_table(void ***tsrm_ls);
// The calling thread's table of request constants, likewise borrowed.
ZEND_API HashTable *zend_request_constants_table(void ***tsrm_ls);

// Drops the calling thread's request constants: their values (request
// memory) and names. Called at request shutdown, before the request's memory
// ends.
ZEND_API void zend_constants_request_end(void ***tsrm_ls);

// Called once by engine startup, after per-thread storage, and by engine
// shutdown, which frees every persistent constant.
ZEND_API void constants_startup(void ***tsrm_ls);
ZEND_API void constants_shutdown(void ***tsrm_ls);

END_EXTERN_C()
