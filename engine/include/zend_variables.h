// Copying and releasing values. An extension includes it by the engine's name,
// zend_variables.h; the families included below provide it.
#pragma once

#include "values.h"
