// The header every extension includes first: the engine core and its module
// interface, settings, reports on behalf of the running function, files and
// the bounded text helpers. An extension includes it by the engine's name,
// php.h; the families included below provide it.
#pragma once

#include "zend_API.h"
#include "settings.h"
#include "docref.h"
#include "files.h"
#include "output.h"
