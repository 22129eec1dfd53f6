// vorel: typed constants from ".ini" files and read-only data items from
// ".data" files, prepared once at module startup and shared by every request
// on every thread.
//
// This header holds the module's per-thread settings record.
#pragma once

#include <cstdint>

#include "globals.h"
#include "modules.h"

#define PHP_VOREL_VERSION "0.1.13"

// One per thread, made by module startup through the engine's per-thread
// storage. The texts are the engine's own setting values: the record neither
// copies nor frees them.
typedef struct _zend_vorel_globals {
  char *ini_path;         // directory of constant files; NULL: none
  char *data_path;        // directory of data files; NULL: none
  int minit_thread;      // engine thread id of module startup, in that thread's record only
  char *per_request_ini;  // constant file for the next request startup on this thread
  zend_bool enable_cli;   // the command-line host loads files and may fetch items
  long memory_limit;  // bytes allowed for the loading at module startup
} zend_vorel_globals;

extern ts_rsrc_id vorel_globals_id;

#define VOREL_G(v) TSRMG(vorel_globals_id, zend_vorel_globals *, v)

extern "C" ZEND_DLEXPORT zend_module_entry *get_module(void);

// For hosts that show what module startup stored (the host program's items
// command). Scripts see none of it.
typedef struct _vorel_item_status {
  const char *name;    // the item name, zero-terminated, as the store keys it
  const char *source;  // the path of the data file it was loaded from
  const zval *value;   // the stored value: borrowed, to be read only
  uint64_t bytes;      // what its persistent copy allocated, by the copier's count
} vorel_item_status;

typedef struct _vorel_status {
  const vorel_item_status *items;  // every stored item, in the order loaded
  zend_uint item_count;
  uint64_t store_bytes;    // process memory of the store: the items and its own table
  double startup_seconds;  // the whole module startup: settings, constants and data
} vorel_status;

// Fills *status with records that stay valid and unchanged until module
// shutdown; any thread may call it once module startup is over.
extern "C" ZEND_DLEXPORT void vorel_host_status(vorel_status *status);
