// The engine core as an extension sees it: its records, per-thread storage,
// errors and bailout, memory, hash tables and output. An extension includes it
// by the engine's name, zend.h; the families included below provide it.
#pragma once

#include "types.h"
#include "threads.h"
#include "globals.h"
#include "errors.h"
#include "memory.h"
#include "hash.h"
#include "values.h"
#include "output.h"
