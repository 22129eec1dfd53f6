// Settings: the engine's named configuration values, registered by the
// engine itself and by modules, each with a change handler.
//
// A setting's first value comes from the host's system-level configuration
// (the host program's -d and -c) or else the entry's default. Every thread
// has its own copy of the registered entries (EG(ini_directives)), so a
// script's run-time change (stage 16, allowed only when the entry's mask
// includes ZEND_INI_USER) is seen by its own thread only and is undone at the
// end of its request. A change handler returns 0 to accept a value and -1 to
// refuse it; a refused change keeps the old value.
//
// Texts: an entry's value points at the configuration's text, the entry's
// default, or a run-time copy in process memory that the engine frees when
// the change is undone. Handlers that store the text itself (OnUpdateString)
// hand out that pointer; it stays valid while the value is current.
#pragma once

#include "globals.h"

#define ZEND_INI_USER (1 << 0)
#define ZEND_INI_PERDIR (1 << 1)
#define ZEND_INI_SYSTEM (1 << 2)
#define ZEND_INI_ALL (ZEND_INI_USER | ZEND_INI_PERDIR | ZEND_INI_SYSTEM)

#define ZEND_INI_STAGE_STARTUP (1 << 0)
#define ZEND_INI_STAGE_SHUTDOWN (1 << 1)
#define ZEND_INI_STAGE_ACTIVATE (1 << 2)
#define ZEND_INI_STAGE_DEACTIVATE (1 << 3)
#define ZEND_INI_STAGE_RUNTIME (1 << 4)
#define ZEND_INI_STAGE_HTACCESS (1 << 5)

#define ZEND_INI_DISPLAY_ORIG 1
#define ZEND_INI_DISPLAY_ACTIVE 2

typedef struct _zend_ini_entry zend_ini_entry;

#define ZEND_INI_MH(name)                                                                 \
  int name(zend_ini_entry *entry, char *new_value, zend_uint new_value_length,            \
           void *mh_arg1, void *mh_arg2, void *mh_arg3, int stage, void ***tsrm_ls)
#define ZEND_INI_DISP(name) void name(zend_ini_entry *ini_entry, int type, void ***tsrm_ls)

struct _zend_ini_entry {
  int module_number;
  int modifiable;            // who may change it: ZEND_INI_USER | PERDIR | SYSTEM
  const char *name;
  zend_uint name_length;     // counts the terminating zero
  ZEND_INI_MH((*on_modify));
  void *mh_arg1;
  void *mh_arg2;
  void *mh_arg3;
  char *value;               // NULL: no value
  zend_uint value_length;
  char *orig_value;          // the value before a run-time change
  zend_uint orig_value_length;
  int orig_modifiable;
  int modified;              // a run-time change is in force
  ZEND_INI_DISP((*displayer));
};

BEGIN_EXTERN_C()

// Registers a module's table, closed by an entry whose name is NULL. Each
// entry's handler runs at startup stage with the configured value (or, when
// there is none or the handler refuses it, with the default). -1 when a name
// is already registered; nothing of the table is registered then.
ZEND_API int zend_register_ini_entries(const zend_ini_entry *ini_entry, int module_number,
                                       void ***tsrm_ls);
ZEND_API void zend_unregister_ini_entries(int module_number, void ***tsrm_ls);

// Changes a setting: 0 when accepted, -1 when it does not exist, the level
// (modify_type, ZEND_INI_USER for a script) may not change it, or the handler
// refuses. Changes at run-time stage are undone at request end.
ZEND_API int zend_alter_ini_entry_ex(const char *name, zend_uint name_length,
                                     const char *new_value, zend_uint new_value_length,
                                     int modify_type, int stage, int force_change,
                                     void ***tsrm_ls);
// The current value of the calling thread's setting, or NULL (with *exists 0
// when there is no such setting). name_length counts the zero.
ZEND_API char *zend_ini_string_ex(const char *name, zend_uint name_length, int orig,
                                  zend_bool *exists, void ***tsrm_ls);
// The calling thread's entry of that name, or NULL.
ZEND_API zend_ini_entry *zend_ini_find_entry(const char *name, zend_uint name_length,
                                             void ***tsrm_ls);

// Shows a setting's value through the engine's output: its displayer, or the
// value itself, or "no value".
ZEND_API void zend_ini_display_entry(zend_ini_entry *entry, int type, void ***tsrm_ls);

// The engine's own change handlers. Their mh_arg1 is the offset of the field
// in the per-thread record and mh_arg2 the address of the record's id, so
// that they write the calling thread's record.
ZEND_API ZEND_INI_MH(OnUpdateString);
ZEND_API ZEND_INI_MH(OnUpdateLongGEZero);
ZEND_API ZEND_INI_MH(OnUpdateLong);
ZEND_API ZEND_INI_MH(OnUpdateBool);
// Shows a boolean setting as "On" or "Off".
ZEND_API ZEND_INI_DISP(zend_ini_boolean_displayer_cb);

// A size text as the engine reads it: a decimal integer with an optional
// suffix K, M or G (either case), in the engine's 32-bit integer (wrapping).
ZEND_API zend_long zend_atol(const char *str, int str_len);
// The same reading for the settings' handlers, which refuse a size that the
// 32-bit integer cannot hold ("2G", "8G", "3000000000") rather than take a
// wrapped one: false then, and *result is untouched. An empty or missing
// text is 0.
ZEND_API bool ini_size_to_long(const char *str, int str_len, zend_long *result);

// The host's system-level configuration, set before startup: NAME=VALUE
// pairs that registration gives to the settings of that name. The texts are
// copied and live until zend_engine_shutdown.
ZEND_API void zend_config_set(const char *name, const char *value);
ZEND_API const char *zend_config_get(const char *name);

// Gives the calling thread's registered settings the configured values that
// arrived after their registration (a configuration file read once the
// engine runs): each handler runs at startup stage, and a refused value
// leaves the setting as it was. Threads that start later see them too.
ZEND_API void zend_ini_apply_configuration(void ***tsrm_ls);

// The engine's own calls: start and end of the family, a thread's own copy
// of the settings, and the undoing of run-time changes at request end.
ZEND_API void settings_startup(void);
ZEND_API void settings_shutdown(void);
ZEND_API void settings_thread_startup(void ***tsrm_ls);
ZEND_API void settings_thread_shutdown(void ***tsrm_ls);
ZEND_API void zend_ini_deactivate(void ***tsrm_ls);

END_EXTERN_C()
