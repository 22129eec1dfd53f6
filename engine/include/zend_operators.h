// Conversions and truth of values. An extension includes it by the engine's
// name, zend_operators.h; the families included below provide it.
#pragma once

#include "values.h"
#include "objects.h"
