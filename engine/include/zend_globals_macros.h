// The engine's per-thread globals (EG, PG). An extension includes it by the
// engine's name, zend_globals_macros.h; the families included below provide
// it.
#pragma once

#include "globals.h"
