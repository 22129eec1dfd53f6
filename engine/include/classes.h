// Classes: class entries and the class table.
//
// A class entry describes one class: its name, its parent, how its objects
// are made (create_object) and what its methods are. Internal classes (the
// ones the engine and modules register) live in process memory: a module
// fills a prepared entry on its stack (INIT_CLASS_ENTRY) and
// zend_register_internal_class copies it into a persistent entry of its own.
//
// The class table maps a lower-cased class name (key length counting the
// terminating zero) to a zend_class_entry pointer. It is persistent, and its
// element destructor destroy_zend_class releases the entry. Every thread's
// EG(class_table) points at the process's table; a caller may point its own
// thread at another table for a while (the data loader decodes against an
// empty one). Classes are registered during module startup only, so the
// table is only read while requests run and needs no lock.
#pragma once

#include "globals.h"

#define ZEND_INTERNAL_CLASS 1
#define ZEND_USER_CLASS 2

#define ZEND_ACC_IMPLICIT_ABSTRACT_CLASS 0x10
#define ZEND_ACC_EXPLICIT_ABSTRACT_CLASS 0x20
#define ZEND_ACC_FINAL_CLASS 0x40
#define ZEND_ACC_INTERFACE 0x80

typedef struct _zend_class_entry zend_class_entry;
typedef struct _zend_object_iterator zend_object_iterator;
typedef struct _zend_serialize_data zend_serialize_data;
typedef struct _zend_unserialize_data zend_unserialize_data;
struct _zend_function_entry;
struct _zend_module_entry;

struct _zend_class_entry {
  char type;  // ZEND_INTERNAL_CLASS or ZEND_USER_CLASS
  // The class's own spelling. A prepared entry borrows it; a registered
  // entry owns a persistent copy, freed by destroy_zend_class.
  const char *name;
  zend_uint name_length;
  zend_class_entry *parent;
  int refcount;  // holders of the entry; destroy_zend_class frees it at zero
  zend_uint ce_flags;

  // Methods and constants by lower-cased name; persistent tables that the
  // entry owns. Whoever fills them gives them an element destructor.
  HashTable function_table;
  HashTable constants_table;

  // Declared properties: default values (persistent records owned by the
  // entry) that every new object starts from.
  zval **default_properties_table;
  int default_properties_count;

  // Makes a new object of the class; NULL for the standard objects of
  // zend_objects_new.
  zend_object_value (*create_object)(zend_class_entry *class_type, void ***tsrm_ls);
  zend_object_iterator *(*get_iterator)(zend_class_entry *ce, zval *object, int by_ref,
                                        void ***tsrm_ls);
  int (*interface_gets_implemented)(zend_class_entry *iface, zend_class_entry *class_type,
                                    void ***tsrm_ls);

  // The class's own serialization ("C:" records). serialize hands back a
  // request-memory buffer that the encoder frees; unserialize decodes
  // buf_len bytes into *object. Both return SUCCESS or FAILURE. The data
  // argument is the running encoder's or decoder's state, for nested values.
  int (*serialize)(zval *object, unsigned char **buffer, zend_uint *buf_len,
                   zend_serialize_data *data, void ***tsrm_ls);
  int (*unserialize)(zval **object, zend_class_entry *ce, const unsigned char *buf,
                     zend_uint buf_len, zend_unserialize_data *data, void ***tsrm_ls);

  // Interfaces the class implements: a persistent array the entry owns.
  zend_class_entry **interfaces;
  zend_uint num_interfaces;

  const struct _zend_function_entry *builtin_functions;  // borrowed, the module's
  struct _zend_module_entry *module;                     // the registering module, if any
};

// Prepares an entry on the caller's stack: every field zero, the name (a
// string literal, borrowed) and the methods set.
#define INIT_CLASS_ENTRY(class_container, class_name, functions)          \
  do {                                                                    \
    memset(&(class_container), 0, sizeof(zend_class_entry));              \
    (class_container).name = (class_name);                                \
    (class_container).name_length = (zend_uint)(sizeof(class_name) - 1); \
    (class_container).builtin_functions = (functions);                    \
  } while (0)

BEGIN_EXTERN_C()

// Copies the prepared entry into a new persistent internal class entry
// (refcount 1, its own name copy and empty tables) that is in no table. The
// caller owns it and releases it with destroy_zend_class.
ZEND_API zend_class_entry *zend_new_internal_class(const zend_class_entry *prepared,
                                                   void ***tsrm_ls);
// As zend_new_internal_class, and adds the entry to EG(class_table) under its
// lower-cased name; the table owns it. Returns the registered entry, or NULL
// (with a core error "Cannot redeclare class NAME") when a class of that name
// is already there.
ZEND_API zend_class_entry *zend_register_internal_class(zend_class_entry *class_entry,
                                                        void ***tsrm_ls);
// The class table's element destructor: pce is a zend_class_entry ** (the
// address of the table's entry pointer). Drops one reference on the entry
// and frees it and all it owns at zero. It takes void * so that it is a
// dtor_func_t as it stands.
ZEND_API void destroy_zend_class(void *pce);

// Finds a class in EG(class_table) by name, in any case. SUCCESS with *ce
// pointing at the table's entry pointer (borrowed), or FAILURE.
ZEND_API int zend_lookup_class(const char *name, int name_length, zend_class_entry ***ce,
                               void ***tsrm_ls);

// The process's class table, created by objects_startup.
ZEND_API HashTable *zend_global_class_table(void);

// Process start and end of classes and objects: the class table, and every
// thread's EG(class_table) pointed at it (threads that come later too).
// Called once by engine startup, after the executor globals exist; shutdown
// destroys every registered class.
ZEND_API void objects_startup(void);
ZEND_API void objects_shutdown(void);

END_EXTERN_C()
