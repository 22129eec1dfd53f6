// The engine's interfaces and object iterators. An extension includes it by
// the engine's name, zend_interfaces.h; the families included below provide
// it.
#pragma once

#include "interfaces.h"
