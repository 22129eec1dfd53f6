// Object handler tables and the standard handlers. An extension includes it by
// the engine's name, zend_object_handlers.h; the families included below
// provide it.
#pragma once

#include "objects.h"
