// Text helpers of the standard functions. An extension includes it by the
// engine's name, ext/standard/php_string.h; the families included below
// provide it.
#pragma once

#include "../../files.h"
#include "../../values.h"
