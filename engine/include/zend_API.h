// What modules build on: module entries and lifecycle, functions and argument
// parsing, values, classes and objects, constants. An extension includes it by
// the engine's name, zend_API.h; the families included below provide it.
#pragma once

#include "zend.h"
#include "modules.h"
#include "functions.h"
#include "values.h"
#include "classes.h"
#include "objects.h"
#include "constants.h"
