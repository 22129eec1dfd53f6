// Classes: class entries, their methods and declared properties, the class
// table, inheritance and interfaces.
//
// A class entry describes one class: its name, its parent, how its objects
// are made (create_object), its methods and its declared properties.
// Internal classes (the ones the engine and modules register) live in
// process memory: a module fills a prepared entry on its stack
// (INIT_CLASS_ENTRY) and zend_register_internal_class copies it into a
// persistent entry of its own, building the method table from the entry's
// zend_function_entry rows.
//
// The class table maps a lower-cased class name (key length counting the
// terminating zero) to a zend_class_entry pointer. It is persistent, and its
// element destructor destroy_zend_class releases the entry. Every thread's
// EG(class_table) points at the process's table; a caller may point its own
// thread at another table for a while (the data loader decodes against an
// empty one). Classes are registered during startup only, so the table and
// every entry in it are only read while requests run and need no lock.
//
// Method table invariant: every element is a zend_function keyed by its
// lower-cased name, whose scope is the class that declares it (a subclass
// holds copies of the methods it inherits, with the parent's scope), and
// whose name is a persistent copy that the element owns.
//
// Declared properties: ce->properties_info maps a property's plain name to
// its zend_property_info; the info's key name is what an object's
// properties table uses (mangled for protected and private properties:
// "\0*\0name" and "\0Class\0name"). Each class keeps the infos and default
// values of the properties that it declares itself; lookups walk the parents.
#pragma once

#include "functions.h"
#include "globals.h"

#define ZEND_INTERNAL_CLASS 1
#define ZEND_USER_CLASS 2

// Class flags.
#define ZEND_ACC_IMPLICIT_ABSTRACT_CLASS 0x10
#define ZEND_ACC_EXPLICIT_ABSTRACT_CLASS 0x20
#define ZEND_ACC_FINAL_CLASS 0x40
#define ZEND_ACC_INTERFACE 0x80

// Method and property flags.
#define ZEND_ACC_STATIC 0x01
#define ZEND_ACC_ABSTRACT 0x02
#define ZEND_ACC_FINAL 0x04
#define ZEND_ACC_PUBLIC 0x100
#define ZEND_ACC_PROTECTED 0x200
#define ZEND_ACC_PRIVATE 0x400
#define ZEND_ACC_PPP_MASK (ZEND_ACC_PUBLIC | ZEND_ACC_PROTECTED | ZEND_ACC_PRIVATE)
#define ZEND_ACC_CTOR 0x2000
#define ZEND_ACC_DTOR 0x4000
#define ZEND_ACC_CLONE 0x8000

typedef struct _zend_object_iterator zend_object_iterator;
typedef struct _zend_serialize_data zend_serialize_data;
typedef struct _zend_unserialize_data zend_unserialize_data;
struct _zend_module_entry;

// A method (or function) as the object handlers hand it around. common and
// internal_function are the same record; common is the name the engine's
// code uses for the fields that every kind of function shares.
typedef union _zend_function {
  zend_uchar type;  // the kind of function, as in each member
  zend_internal_function common;
  zend_internal_function internal_function;
} zend_function;

typedef struct _zend_property_info {
  zend_uint flags;               // ZEND_ACC_PUBLIC, _PROTECTED or _PRIVATE
  const char *name;              // the properties-table key; persistent, owned by the info
  int name_length;               // not counting the terminating zero
  zend_ulong h;                  // hash of name (name_length + 1 bytes)
  int offset;                    // index of the default in ce->default_properties_table
  zend_class_entry *ce;          // the declaring class
} zend_property_info;

struct _zend_class_entry {
  char type;  // ZEND_INTERNAL_CLASS or ZEND_USER_CLASS
  // The class's own spelling. A prepared entry borrows it; a registered
  // entry owns a persistent copy, freed by destroy_zend_class.
  const char *name;
  zend_uint name_length;
  zend_class_entry *parent;
  int refcount;  // holders of the entry; destroy_zend_class frees it at zero
  zend_uint ce_flags;

  // Methods (zend_function, see the invariant above) and constants by
  // lower-cased name; persistent tables that the entry owns.
  HashTable function_table;
  HashTable constants_table;

  // Declared properties: default values (persistent records owned by the
  // entry) that every new object starts from, in declaration order, for the
  // properties that this class declares itself.
  zval **default_properties_table;
  int default_properties_count;

  // Makes a new object of the class; NULL for the standard objects of
  // zend_objects_new.
  zend_object_value (*create_object)(zend_class_entry *class_type, void ***tsrm_ls);
  // Makes the iterator that foreach uses for an object of the class (see
  // interfaces.h); NULL to iterate the object's visible properties.
  zend_object_iterator *(*get_iterator)(zend_class_entry *ce, zval *object, int by_ref,
                                        void ***tsrm_ls);
  // Called when a class implements this interface; FAILURE refuses it.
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

  // Interfaces the class implements, those of its parent and of the
  // interfaces themselves included: a persistent array the entry owns.
  zend_class_entry **interfaces;
  zend_uint num_interfaces;

  const struct _zend_function_entry *builtin_functions;  // borrowed, the module's
  struct _zend_module_entry *module;                     // the registering module, if any

  // Declared properties by plain name -> zend_property_info; persistent,
  // owned by the entry.
  HashTable properties_info;

  // The magic methods, found in function_table by name when the class is
  // registered (or inherited from the parent); NULL when absent.
  zend_function *constructor;
  zend_function *destructor;
  zend_function *clone;
  zend_function *__get;
  zend_function *__set;
  zend_function *__unset;
  zend_function *__isset;
  zend_function *__call;
  zend_function *__callstatic;
  zend_function *__tostring;
};

// Prepares an entry on the caller's stack: every field zero, the name (the
// interned copy of a string literal, which lives until engine shutdown, as
// the engine's entries keep it) and the methods set.
#define INIT_CLASS_ENTRY(class_container, class_name, functions)                          \
  do {                                                                                    \
    memset(&(class_container), 0, sizeof(zend_class_entry));                              \
    (class_container).name = zend_new_interned_string((class_name), sizeof(class_name), 0 \
                                                      TSRMLS_CC);                         \
    (class_container).name_length = (zend_uint)(sizeof(class_name) - 1);                 \
    (class_container).builtin_functions = (functions);                                    \
  } while (0)

// Methods: the handler of method `name` of class `classname`, and its row
// in the class's table of zend_function_entry rows.
#define ZEND_MN(classname_name) zim_##classname_name
#define PHP_METHOD(classname, name) void zim_##classname##_##name(INTERNAL_FUNCTION_PARAMETERS)
#define ZEND_METHOD(classname, name) PHP_METHOD(classname, name)
#define PHP_ME(classname, name, arg_info, flags) \
  ZEND_FENTRY(name, zim_##classname##_##name, arg_info, flags)
#define ZEND_ME(classname, name, arg_info, flags) PHP_ME(classname, name, arg_info, flags)
// The class table's element destructor as zend_hash_init takes it.
#define ZEND_CLASS_DTOR ((dtor_func_t)destroy_zend_class)
// A method without a body: interfaces declare theirs this way.
#define PHP_ABSTRACT_ME(classname, name, arg_info) \
  ZEND_FENTRY(name, NULL, arg_info, ZEND_ACC_PUBLIC | ZEND_ACC_ABSTRACT)
#define ZEND_ABSTRACT_ME(classname, name, arg_info) PHP_ABSTRACT_ME(classname, name, arg_info)
#define ZEND_FE_END PHP_FE_END
// The object a method runs on, NULL for a call without one.
#define getThis() (this_ptr)

BEGIN_EXTERN_C()

// ---- registration ------------------------------------------------------------

// Copies the prepared entry into a new persistent internal class entry
// (refcount 1, its own name copy, its method table built from
// builtin_functions, the magic methods found) that is in no table. The
// caller owns it and releases it with destroy_zend_class.
ZEND_API zend_class_entry *zend_new_internal_class(const zend_class_entry *prepared,
                                                   void ***tsrm_ls);
// As zend_new_internal_class, and adds the entry to EG(class_table) under its
// lower-cased name; the table owns it. Returns the registered entry, or NULL
// (with a core error "Cannot redeclare class NAME") when a class of that name
// is already there.
ZEND_API zend_class_entry *zend_register_internal_class(zend_class_entry *class_entry,
                                                        void ***tsrm_ls);
// Registers a subclass of parent_ce (or, when that is NULL, of the class
// named parent_name): the new class inherits the parent's methods (an
// override of a final method is refused), its creation routine, iterator
// factory, serialization routines, magic methods and interfaces where it has
// none of its own. NULL, with a core or compile error, when the parent is
// missing, final or an interface, or the name is taken.
ZEND_API zend_class_entry *zend_register_internal_class_ex(zend_class_entry *class_entry,
                                                           zend_class_entry *parent_ce,
                                                           const char *parent_name,
                                                           void ***tsrm_ls);
// As zend_register_internal_class, for an interface: its methods are
// abstract and it cannot be instantiated.
ZEND_API zend_class_entry *zend_register_internal_interface(zend_class_entry *orig_class_entry,
                                                            void ***tsrm_ls);
// Makes class_entry implement the num_interfaces interfaces that follow
// (zend_class_entry *): each is recorded with the interfaces it extends,
// its methods that the class lacks are added as abstract methods, and its
// interface_gets_implemented routine runs for a class (not for an interface).
ZEND_API void zend_class_implements(zend_class_entry *class_entry, void ***tsrm_ls,
                                    int num_interfaces, ...);

// Declares a property of the class with its default value (a persistent
// record that the class takes ownership of) and visibility (ZEND_ACC_PUBLIC,
// _PROTECTED or _PRIVATE). FAILURE when the class declares it already.
ZEND_API int zend_declare_property(zend_class_entry *ce, const char *name, int name_length,
                                   zval *property, int access_type, void ***tsrm_ls);
ZEND_API int zend_declare_property_null(zend_class_entry *ce, const char *name, int name_length,
                                        int access_type, void ***tsrm_ls);
ZEND_API int zend_declare_property_long(zend_class_entry *ce, const char *name, int name_length,
                                        long value, int access_type, void ***tsrm_ls);
ZEND_API int zend_declare_property_string(zend_class_entry *ce, const char *name,
                                          int name_length, const char *value, int access_type,
                                          void ***tsrm_ls);

// The class table's element destructor: pce is a zend_class_entry ** (the
// address of the table's entry pointer). Drops one reference on the entry
// and frees it and all it owns at zero. It takes void * so that it is a
// dtor_func_t as it stands.
ZEND_API void destroy_zend_class(void *pce);

// ---- lookups -------------------------------------------------------------------

// Finds a class in EG(class_table) by name, in any case. SUCCESS with *ce
// pointing at the table's entry pointer (borrowed), or FAILURE.
ZEND_API int zend_lookup_class(const char *name, int name_length, zend_class_entry ***ce,
                               void ***tsrm_ls);
// The class's method of that name (any case, name_length bytes), or NULL.
// No visibility check (see the get_method handler for that). Borrowed.
ZEND_API zend_function *zend_find_method(const zend_class_entry *ce, const char *name,
                                         int name_length, void ***tsrm_ls);
// The same for a name that is lower-cased already, with its key length
// (counting the zero) and its hash (zend_inline_hash_func, or
// zend_hash_constant for a name fixed in the program).
ZEND_API zend_function *zend_find_method_key(const zend_class_entry *ce, const char *lc_name,
                                             zend_uint key_length, zend_ulong h,
                                             void ***tsrm_ls);
// The declared property of that plain name in ce or its parents, or NULL.
// No visibility check. Borrowed.
ZEND_API zend_property_info *zend_find_property_info(const zend_class_entry *ce,
                                                     const char *name, int name_length,
                                                     void ***tsrm_ls);

// 1 when instance_ce is ce, a subclass of it, or (ce an interface) a class
// that implements it; else 0.
ZEND_API zend_bool instanceof_function(const zend_class_entry *instance_ce,
                                       const zend_class_entry *ce, void ***tsrm_ls);
// The calling scope: the class of the method that runs (or the scope that
// the engine set for its own property updates), NULL at the script's top
// level and in plain functions.
ZEND_API zend_class_entry *zend_get_executed_scope(void ***tsrm_ls);
// Whether a protected member declared in ce may be used from scope: scope
// is ce, one of its parents or one of its subclasses.
ZEND_API int zend_check_protected(const zend_class_entry *ce, const zend_class_entry *scope);
// "public", "protected" or "private" for the flags.
ZEND_API const char *zend_visibility_string(zend_uint fn_flags);

// The properties-table key of a property: "\0" src1 "\0" src2 (src1 "*" for
// protected, the class name for private), in the memory that internal
// chooses (nonzero: process memory, freed with free(); else request memory,
// freed with _efree), through *dest; *dest_length receives its length
// without the final zero.
ZEND_API void zend_mangle_property_name(char **dest, int *dest_length, const char *src1,
                                        int src1_length, const char *src2, int src2_length,
                                        int internal);
// Splits a properties-table key of len bytes (not counting its zero): for a
// mangled key *class_name is the class part ("*" for protected) and
// *prop_name the plain name, both pointing into mangled; for a plain key
// *class_name is NULL and *prop_name is mangled. FAILURE for a malformed
// mangled key (then *prop_name is the whole key).
ZEND_API int zend_unmangle_property_name(const char *mangled, int len, const char **class_name,
                                         const char **prop_name);

// ---- interned strings ------------------------------------------------------------------

// The process-wide copy of str (len bytes with its terminating zero): added
// on first use, the same pointer for every later call with equal text, and
// str itself when str is already the interned copy. With free_src set, a
// str that is not the interned copy is freed with _efree. Interned strings
// live until engine shutdown. Safe from any thread.
ZEND_API const char *zend_new_interned_string(const char *str, int len, int free_src,
                                              void ***tsrm_ls);
// 1 when s is an interned string.
ZEND_API int zend_is_interned_string(const char *s);

// ---- serialization routines that refuse ----------------------------------------------------

// For classes whose objects must not be serialized: throw the default
// exception "Serialization of 'CLASS' is not allowed" (or "Unserialization
// of 'CLASS' is not allowed") with code 0 and return FAILURE.
ZEND_API int zend_class_serialize_deny(zval *object, unsigned char **buffer, zend_uint *buf_len,
                                       zend_serialize_data *data, void ***tsrm_ls);
ZEND_API int zend_class_unserialize_deny(zval **object, zend_class_entry *ce,
                                         const unsigned char *buf, zend_uint buf_len,
                                         zend_unserialize_data *data, void ***tsrm_ls);

// ---- process start and end ----------------------------------------------------------------------

// The process's class table, created by objects_startup.
ZEND_API HashTable *zend_global_class_table(void);
// stdClass, the class of plain objects, registered by objects_startup.
extern ZEND_API zend_class_entry *zend_standard_class_def;

// Process start and end of classes and objects: the class table, every
// thread's EG(class_table) pointed at it (threads that come later too), and
// the engine's own classes (the interfaces of interfaces.h and the default
// exception class). Called once by engine startup, after the executor
// globals exist; shutdown destroys every registered class and the interned
// strings.
ZEND_API void objects_startup(void);
ZEND_API void objects_shutdown(void);

END_EXTERN_C()

#define IS_INTERNED(s) zend_is_interned_string(s)
