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
typedef struct _zend_module_entry zend_module_entry;

#define ZEND_INI_MH(name)                                                                 \
  int name(zend_ini_entry *entry, char *new_value, zend_uint new_value_length,            \
           void *mh_arg1, void *mh_arg2, void *mh_arg3, int stage, void ***tsrm_ls)
#define ZEND_INI_DISP(name) void name(zend_ini_entry *ini_entry, int type)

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
                                  zend_bool *exists);
// The calling thread's entry of that name, or NULL.
ZEND_API zend_ini_entry *zend_ini_find_entry(const char *name, zend_uint name_length,
                                             void ***tsrm_ls);

// Shows a setting's value through the engine's output: its displayer, or the
// value itself, or "no value".
ZEND_API void zend_ini_display_entry(zend_ini_entry *entry, int type);
// The information page's table of a module's settings: a header row
// "Directive => Local Value => Master Value", then one row per setting of
// the module with its current and its original value, each as
// zend_ini_display_entry shows it. Nothing for a module without settings.
ZEND_API void display_ini_entries(zend_module_entry *module);

// The calling thread's current value (orig nonzero: the value before a
// run-time change) as an integer (zend_atol) or as the text itself
// (borrowed); 0 and NULL when there is no such setting. name_length counts
// the zero.
ZEND_API long zend_ini_long(const char *name, zend_uint name_length, int orig);
ZEND_API char *zend_ini_string(const char *name, zend_uint name_length, int orig);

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
// suffix K, M or G (either case), in the engine's integer, long (wrapping).
ZEND_API long zend_atol(const char *str, int str_len);
// The same reading for the settings' handlers, which refuse a size that
// long cannot hold rather than take a wrapped one (on the Windows target,
// where long is 32 bits: "2G", "8G", "3000000000"): false then, and *result
// is untouched. An empty or missing text is 0.
ZEND_API bool ini_size_to_long(const char *str, int str_len, long *result);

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

// A module's table of settings, closed by a row whose name is NULL: the rows
// go between PHP_INI_BEGIN() and PHP_INI_END(), and the module registers
// them (REGISTER_INI_ENTRIES() in its startup) under the name ini_entries.
// A row's default is a text literal; the table points at it and never
// writes it.
#define ZEND_INI_BEGIN() static const zend_ini_entry ini_entries[] = {
#define ZEND_INI_END()                                                   \
  {0, 0, NULL, 0, NULL, NULL, NULL, NULL, NULL, 0, NULL, 0, 0, 0, NULL} \
  }                                                                      \
  ;
#define ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, arg1, arg2, arg3,      \
                           displayer)                                                      \
  {0,          modifiable, name, sizeof(name), on_modify, arg1, arg2, arg3,                \
   (char *)(default_value), sizeof(default_value) - 1, NULL, 0, 0, 0, displayer},
#define ZEND_INI_ENTRY3(name, default_value, modifiable, on_modify, arg1, arg2, arg3) \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, arg1, arg2, arg3, NULL)
#define ZEND_INI_ENTRY2_EX(name, default_value, modifiable, on_modify, arg1, arg2, displayer) \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, arg1, arg2, NULL, displayer)
#define ZEND_INI_ENTRY2(name, default_value, modifiable, on_modify, arg1, arg2) \
  ZEND_INI_ENTRY2_EX(name, default_value, modifiable, on_modify, arg1, arg2, NULL)
#define ZEND_INI_ENTRY1_EX(name, default_value, modifiable, on_modify, arg1, displayer) \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, arg1, NULL, NULL, displayer)
#define ZEND_INI_ENTRY1(name, default_value, modifiable, on_modify, arg1) \
  ZEND_INI_ENTRY1_EX(name, default_value, modifiable, on_modify, arg1, NULL)
#define ZEND_INI_ENTRY_EX(name, default_value, modifiable, on_modify, displayer) \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, NULL, NULL, NULL, displayer)
#define ZEND_INI_ENTRY(name, default_value, modifiable, on_modify) \
  ZEND_INI_ENTRY_EX(name, default_value, modifiable, on_modify, NULL)
// A setting kept in a field of the module's per-thread globals: the
// handler finds the field by its offset and the record by the id.
#define STD_ZEND_INI_ENTRY(name, default_value, modifiable, on_modify, property_name,   \
                           struct_type, struct_ptr)                                   \
  ZEND_INI_ENTRY2(name, default_value, modifiable, on_modify,                         \
                  (void *)offsetof(struct_type, property_name), (void *)&struct_ptr##_id)
#define STD_ZEND_INI_ENTRY_EX(name, default_value, modifiable, on_modify, property_name, \
                              struct_type, struct_ptr, displayer)                      \
  ZEND_INI_ENTRY2_EX(name, default_value, modifiable, on_modify,                       \
                     (void *)offsetof(struct_type, property_name),                     \
                     (void *)&struct_ptr##_id, displayer)
#define STD_ZEND_INI_BOOLEAN(name, default_value, modifiable, on_modify, property_name,   \
                             struct_type, struct_ptr)                                   \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify,                        \
                     (void *)offsetof(struct_type, property_name),                      \
                     (void *)&struct_ptr##_id, NULL, zend_ini_boolean_displayer_cb)

#define PHP_INI_USER ZEND_INI_USER
#define PHP_INI_PERDIR ZEND_INI_PERDIR
#define PHP_INI_SYSTEM ZEND_INI_SYSTEM
#define PHP_INI_ALL ZEND_INI_ALL
#define PHP_INI_STAGE_STARTUP ZEND_INI_STAGE_STARTUP
#define PHP_INI_STAGE_SHUTDOWN ZEND_INI_STAGE_SHUTDOWN
#define PHP_INI_STAGE_ACTIVATE ZEND_INI_STAGE_ACTIVATE
#define PHP_INI_STAGE_DEACTIVATE ZEND_INI_STAGE_DEACTIVATE
#define PHP_INI_STAGE_RUNTIME ZEND_INI_STAGE_RUNTIME
#define PHP_INI_STAGE_HTACCESS ZEND_INI_STAGE_HTACCESS
#define PHP_INI_MH ZEND_INI_MH
#define PHP_INI_DISP ZEND_INI_DISP
#define PHP_INI_BEGIN ZEND_INI_BEGIN
#define PHP_INI_END ZEND_INI_END
#define PHP_INI_ENTRY ZEND_INI_ENTRY
#define PHP_INI_ENTRY_EX ZEND_INI_ENTRY_EX
#define PHP_INI_ENTRY1 ZEND_INI_ENTRY1
#define PHP_INI_ENTRY1_EX ZEND_INI_ENTRY1_EX
#define PHP_INI_ENTRY2 ZEND_INI_ENTRY2
#define PHP_INI_ENTRY3 ZEND_INI_ENTRY3
#define STD_PHP_INI_ENTRY STD_ZEND_INI_ENTRY
#define STD_PHP_INI_ENTRY_EX STD_ZEND_INI_ENTRY_EX
#define STD_PHP_INI_BOOLEAN STD_ZEND_INI_BOOLEAN

#define REGISTER_INI_ENTRIES() zend_register_ini_entries(ini_entries, module_number TSRMLS_CC)
#define UNREGISTER_INI_ENTRIES() zend_unregister_ini_entries(module_number TSRMLS_CC)
#define DISPLAY_INI_ENTRIES() display_ini_entries(zend_module)
#define INI_INT(name) zend_ini_long((name), sizeof(name), 0)
#define INI_STR(name) zend_ini_string_ex((name), sizeof(name), 0, NULL)
#define INI_BOOL(name) ((zend_bool)INI_INT(name))
#define INI_ORIG_INT(name) zend_ini_long((name), sizeof(name), 1)
#define INI_ORIG_STR(name) zend_ini_string((name), sizeof(name), 1)
