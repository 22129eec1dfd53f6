// vorel: typed constants from ".ini" files and read-only data items from
// ".data" files, prepared once at module startup and shared by every request
// on every thread.
//
// This header holds the module entry, the per-thread settings record and
// what a host may ask of the module beyond the engine's interface.
#ifndef VOREL_H
#define VOREL_H

#include <stdint.h>

#include "digest.h"

extern "C" {
#include "php.h"
}

#ifndef ZTS
#error "vorel is built for the thread-safe engine only"
#endif

#define PHP_VOREL_VERSION "0.1.13"

extern zend_module_entry vorel_module_entry;
#define phpext_vorel_ptr &vorel_module_entry

// One per thread, allocated by the engine (the module entry's globals). The
// texts are the engine's own setting values: the record neither copies nor
// frees them.
ZEND_BEGIN_MODULE_GLOBALS(vorel)
  char *ini_path;         // directory of constant files; NULL: none
  char *data_path;        // directory of data files; NULL: none
  THREAD_T minit_thread;  // the thread that ran module startup, in that thread's record only
  char *per_request_ini;  // constant file for the next request startup on this thread
  zend_bool enable_cli;   // the command-line host loads files and may fetch items
  long memory_limit;      // bytes allowed for the loading at module startup
ZEND_END_MODULE_GLOBALS(vorel)

ZEND_EXTERN_MODULE_GLOBALS(vorel)

#define VOREL_G(v) TSRMG(vorel_globals_id, zend_vorel_globals *, v)

// For hosts that show what module startup stored (the host program's items
// command). Scripts see none of it; the engine never calls it.
typedef struct _vorel_item_status {
  const char *name;    // the item name, zero-terminated, as the store keys it
  const char *source;  // the path of the data file it was loaded from
  const zval *value;   // the stored value: borrowed, to be read only
  uint64_t bytes;      // what its persistent copy allocated, by the copier's count
  uint64_t allocated;  // the process memory its copy holds, padding and key texts included
  char digest[VOREL_DIGEST_TEXT_SIZE];  // SHA-256 of the file's bytes as loaded
  double load_seconds;  // reading, decoding and copying it
} vorel_item_status;

// A constant file that module startup loaded.
typedef struct _vorel_file_status {
  const char *path;
  char digest[VOREL_DIGEST_TEXT_SIZE];  // SHA-256 of the file's bytes; "" if unreadable
} vorel_file_status;

typedef struct _vorel_status {
  const vorel_item_status *items;  // every stored item, in the order loaded
  zend_uint item_count;
  const vorel_file_status *constant_files;  // every startup constant file, in load order
  zend_uint constant_file_count;
  uint64_t store_bytes;    // process memory of the store: the items and its own table
  double startup_seconds;  // the whole module startup: settings, constants and data
} vorel_status;

// Fills *status with records that stay valid and unchanged until module
// shutdown; any thread may call it once module startup is over.
extern "C" ZEND_DLEXPORT void vorel_host_status(vorel_status *status);

// The module's reading of its folders and files, for a host that checks
// them beforehand (the host program's check), so that the two read alike.

// Whether the entry's last extension is exactly extension (case counts):
// the scan offers only such entries.
bool has_extension(const char *name, const char *extension);
// The path that the scan offers for an entry of directory: directory, the
// platform's separator and name, cut to size - 1 characters (the scan's
// room is 260); true when it was cut, and the loader then fails on it.
bool scan_path(const char *directory, const char *name, char *path, size_t size);
// The memory limit that the loading at module startup runs under: the
// larger of vorel.memory_limit and the engine's memory_limit, and none,
// (size_t)-1, when the engine has none.
size_t loading_memory_limit(long vorel_limit, long engine_limit);
// Whether the process may read path; the data scan warns of and skips a
// file that it may not.
bool is_readable(const char *path);
// The item name of a data file's path as the scan offers it: after the
// last separator, before the last full stop, cut to size - 1 bytes. false
// when there is none, which stops the data scan.
bool item_name_of(const char *path, char *name, size_t size);

// How the module reads a constant file's entry key.
typedef enum {
  KEY_NAMES_CONSTANT,  // *kind and *name are the constant's
  KEY_UNPARSABLE,      // no type prefix, yet a space: warned of and skipped
  KEY_WITHOUT_NAME     // a prefix and nothing after its last space: skipped silently
} constant_key;
// The type that the key's prefix chooses ("int ", "str ", "float ",
// "bool "; a string without one), 0 from kind_of_key when it has none, and
// the constant's name: the key's last word after a prefix, else the key.
int kind_of_key(const char *key);
constant_key read_constant_key(const char *key, int *kind, const char **name);
// Converts the entry's value in place to the type of kind.
void convert_by_kind(zval *value, int kind);

#endif
