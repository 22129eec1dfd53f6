// Per-thread storage. An extension includes it by the engine's name, TSRM.h;
// the families included below provide it.
#pragma once

#include "threads.h"
