// The placeholder class of objects whose class is unknown, and the name it
// keeps. An extension includes it by the engine's name,
// ext/standard/php_incomplete_class.h; the families included below provide
// it.
#pragma once

#include "../../var.h"
