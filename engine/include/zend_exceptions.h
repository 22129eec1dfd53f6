// Exceptions. An extension includes it by the engine's name,
// zend_exceptions.h; the families included below provide it.
#pragma once

#include "exceptions.h"
