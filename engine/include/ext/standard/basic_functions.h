// The basic per-thread globals (BG). An extension includes it by the engine's
// name, ext/standard/basic_functions.h; the families included below provide
// it.
#pragma once

#include "../../var.h"
