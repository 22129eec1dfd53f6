// The host side: the host's identity and its requests. An extension includes
// it by the engine's name, SAPI.h; the families included below provide it.
#pragma once

#include "sapi.h"
