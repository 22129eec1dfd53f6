// Serialization: decoding, encoding and their states. An extension includes it
// by the engine's name, ext/standard/php_var.h; the families included below
// provide it.
#pragma once

#include "../../var.h"
