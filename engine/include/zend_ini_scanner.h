// The INI parser's scanner position. An extension includes it by the engine's
// name, zend_ini_scanner.h; the families included below provide it.
#pragma once

#include "ini_parser.h"
