// The standard object. An extension includes it by the engine's name,
// zend_objects.h; the families included below provide it.
#pragma once

#include "objects.h"
