// Hash tables. An extension includes it by the engine's name, zend_hash.h; the
// families included below provide it.
#pragma once

#include "hash.h"
