// Settings by the names of the engine's main layer. An extension includes it
// by the engine's name, php_ini.h; the families included below provide it.
#pragma once

#include "settings.h"
