// The information page. An extension includes it by the engine's name,
// ext/standard/info.h; the families included below provide it.
#pragma once

#include "../../info.h"
