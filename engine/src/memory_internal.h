// The allocator's calls that only the engine itself makes (and the tests of
// the allocator): they are no part of what modules see.
#pragma once

#include "memory.h"

BEGIN_EXTERN_C()
// Gives every part of the calling thread's heap that holds no live block
// back to the system. The engine calls it after each module's startup, so
// that what the loading freed does not stay resident.
ZEND_API void memory_release_free(void ***tsrm_ls);
END_EXTERN_C()
