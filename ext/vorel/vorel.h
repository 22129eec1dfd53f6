// vorel: typed constants from ".ini" files and read-only data items from
// ".data" files, prepared once at module startup and shared by every request
// on every thread.
//
// This header holds the module's per-thread settings record.
#pragma once

#include "globals.h"
#include "modules.h"

#define PHP_VOREL_VERSION "0.1.13"

// One per thread, made by module startup through the engine's per-thread
// storage. The texts are the engine's own setting values: the record neither
// copies nor frees them.
typedef struct _zend_vorel_globals {
  char *ini_path;         // directory of constant files; NULL: none
  char *data_path;        // directory of data files; NULL: none
  zend_int minit_thread;  // engine thread id of module startup, in that thread's record only
  char *per_request_ini;  // constant file for the next request startup on this thread
  zend_bool enable_cli;   // the command-line host loads files and may fetch items
  zend_int memory_limit;  // bytes allowed for the loading at module startup
} zend_vorel_globals;

extern ts_rsrc_id vorel_globals_id;

#define VOREL_G(v) TSRMG(vorel_globals_id, zend_vorel_globals *, v)

extern "C" ZEND_DLEXPORT zend_module_entry *get_module(void);
