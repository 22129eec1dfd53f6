// The request allocator and persistent memory. An extension includes it by the
// engine's name, zend_alloc.h; the families included below provide it.
#pragma once

#include "memory.h"
