// Settings, and the INI parser that reads their files. An extension includes
// it by the engine's name, zend_ini.h; the families included below provide it.
#pragma once

#include "settings.h"
#include "ini_parser.h"
