// The iterator interfaces, Countable among them. An extension includes it by
// the engine's name, ext/spl/spl_iterators.h; the families included below
// provide it.
#pragma once

#include "../../interfaces.h"
