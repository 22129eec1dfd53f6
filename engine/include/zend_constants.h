// Constants. An extension includes it by the engine's name, zend_constants.h;
// the families included below provide it.
#pragma once

#include "constants.h"
