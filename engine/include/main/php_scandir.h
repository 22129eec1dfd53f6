// Directory listing. An extension includes it by the engine's name,
// main/php_scandir.h; the families included below provide it.
#pragma once

#include "../files.h"
