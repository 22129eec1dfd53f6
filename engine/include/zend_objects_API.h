// The object store. An extension includes it by the engine's name,
// zend_objects_API.h; the families included below provide it.
#pragma once

#include "objects.h"
